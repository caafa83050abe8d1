// The floating ink toolbar of the reader, a controlled component.
//
//   <InkToolbar
//     setting={setting}                 // current InkSetting
//     onSettingChange={setAndSave}      // every new record: tool, width, shape, colour
//     editable={editMode}               // off: the bar collapses to grip and edit switch
//     canUndo={undo.length > 0} canRedo={redo.length > 0}
//     onUndo={undoInk} onRedo={redoInk}
//     onOpenPages={openPageManager} onToggleEdit={toggleEditMode}
//     area={stageRef}                   // the reading area (element or ref); the bar stays inside it
//   />
//
// Render it inside the reader screen's box (the box that positions it, e.g.
// `position: relative`), next to the reading area. It loads and stores its own
// place ("pennark.toolbar.pos", "pennark.toolbar.orient") and the colour
// presets. While a popover or the colour picker is open, Escape is taken on the
// window's capture phase and stopped there, so a reader listening on the window
// (bubble phase) does not leave on that Escape.
export { InkToolbar, type InkToolbarProps } from "./InkToolbar";
export type { AreaSource } from "./useBarPlacement";
export { TOOLBAR_ORIENT_KEY, TOOLBAR_POS_KEY, type Orientation } from "./placement";
