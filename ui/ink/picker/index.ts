// The full colour picker the toolbar opens over its colour button. It keeps
// its own HSV state (so a grey keeps its hue) and reports each change at once.
export { ColorPicker, type ColorPickerProps } from "./ColorPicker";
export { useDismiss } from "./useDismiss";
export { PICKER_WIDTH, hueAt, placePicker, sanitiseHexText, svAt, typedColor } from "./pickerMath";
