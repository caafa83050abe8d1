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
