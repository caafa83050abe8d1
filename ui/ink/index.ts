// Ink: settings and colours, the stroke outline, the ink canvas and ink edits.

export type { Hsv, Rgb } from "./color";
export { hexToHsv, hexToRgb, hsvToHex, hsvToRgb, parseHexColor, rgbToHex, rgbToHsv } from "./color";
export type { InkSetting, InkTool, InkWidths, PenShape } from "./setting";
export {
  DEFAULT_HIGHLIGHTER_WIDTH,
  DEFAULT_INK_COLOR,
  DEFAULT_PEN_WIDTH,
  INK_PRESETS_KEY,
  INK_SETTING_KEY,
  MAX_PRESETS,
  MAX_WIDTH,
  MIN_WIDTH,
  changeWidth,
  defaultInkSetting,
  defaultPresets,
  formatWidth,
  freshDefaultSetting,
  loadInkSetting,
  loadPresets,
  normaliseWidth,
  saveInkSetting,
  savePresets,
  selectTool,
  sliderFromWidth,
  widthFromSlider,
} from "./setting";
export type { Easing, InputPoint, OutlineOptions, Sample, StrokeEnd, Vec } from "./outline";
export { THETA, buildOutline, outlineStroke, sampleStroke } from "./outline";

// Ink geometry (no canvas) and painting.
export type { Edges, Rect } from "./geometry";
export {
  CAPTURE_SPACING,
  ERASER_RADIUS,
  HIGHLIGHTER_ALPHA,
  HIGHLIGHTER_FACTOR,
  PAGE_SCALE,
  halfWidth,
  outlineForStroke,
  outlineOptionsFor,
  pointPressure,
  strokeHitByEraser,
  strokeHitBySweep,
  thinPoints,
} from "./geometry";
export { StrokeLayer } from "./layer";
export { clearEdges, drawingResolution, paintCommittedStrokes, paintStroke, paintStrokeBounded, paintStrokes } from "./paint";
export { PenPresence } from "./pen";
export type { CursorKind, CursorLook } from "./cursor";
export { cursorLook } from "./cursor";
export type { GestureState, InkPipelineHost, InkPointerEvent } from "./pipeline";
export { InkPipeline } from "./pipeline";

/**
 * The ink canvas, mounted by the page view over each page:
 *
 *   <InkCanvas pageId={page.id} width={w} height={h} strokes={edits.strokesOf(page.id)}
 *     setting={setting} interactive={editMode && setting.tool !== "hand"} zoomStep={step}
 *     onCommit={(added, removedIds) => edits.applyInkCommit(page.id, added, removedIds)} />
 *
 * `width` and `height` are the page's CSS size at zoom 1; the reader magnifies the
 * page (and the canvas in it) with its own transform, and point positions are
 * taken from the live layer's on-screen box, so zoom and pan never change them.
 * The canvas never writes to the database; it reports each gesture through
 * `onCommit`. Palm rejection: give every canvas of one reader the same
 * `PenPresence`; a canvas without one keeps its own for its life.
 */
export type { InkCanvasProps } from "./InkCanvas";
export { InkCanvas, REDRAW_DELAY_MS } from "./InkCanvas";

/**
 * Ink edits of the open book: one `InkEdits` per opening of a book holds the
 * stroke list of each page (`strokesOf`, `setPageStrokes` after `listStrokes`)
 * and the undo/redo history (`applyInkCommit`, `undoInk`, `redoInk`, `canUndo`,
 * `canRedo`). Lists change in memory at once; database writes follow in order.
 * `forgetPage` after deleting a page drops its history and withdraws its
 * pending writes (returned, to fold into what brings the page back). Writes go
 * through one queue per library store, which outlives the opening.
 * `subscribe` and `version` fit `useSyncExternalStore`.
 */
export type { InkEditEntry, InkEditStore, InkEditsOptions, InkWrite } from "./edits";
export { InkEdits } from "./edits";
export { foldWrites } from "./writeQueue";

/**
 * Selecting strokes: `strokesInLasso` and the transforms are pure geometry;
 * one `InkSelection` per opening of a book holds the selected strokes and
 * makes each move, scaling, restyle, deletion, cut, paste and duplicate one
 * step of its `InkEdits`; what is copied stays for the life of the page layer.
 */
export type { Corner, Restyle, SelectionTransform, Vec2 } from "./lasso";
export { Lasso, identityTransform, moveTransform, placeTransform, resizeTransform, selectionEdges, strokesInLasso, transformStrokes } from "./lasso";
export type { Selected } from "./selection";
export { InkSelection, NUDGE_STEP, NUDGE_STEP_LARGE, clearInkClipboard } from "./selection";

// The toolbar with its popovers, the colour picker and the pen input test.
export * from "./toolbar";
export * from "./picker";
export * from "./pentest";
