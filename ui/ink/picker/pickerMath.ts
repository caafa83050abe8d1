// The colour picker's rules over HSV, kept apart from its pointer handling.
import { hexToHsv, type Hsv } from "../color";

export const PICKER_WIDTH = 236;
export const PICKER_GAP = 10;
const WINDOW_MARGIN = 8;

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

/** A press or drag at a fraction of the square: saturation across, value upwards. */
export function svAt(current: Hsv, fx: number, fy: number): Hsv {
  return { h: current.h, s: clamp01(fx), v: 1 - clamp01(fy) };
}

/**
 * A press or drag at a fraction of the hue bar. A grey that is not black gets
 * some saturation, or moving the hue would change nothing visible.
 */
export function hueAt(current: Hsv, fx: number): Hsv {
  const s = current.s < 0.04 && current.v > 0.05 ? Math.max(current.s, 0.6) : current.s;
  return { h: clamp01(fx) * 360, s, v: current.v };
}

/** A typed colour: a grey keeps the current hue, so the hue bar does not jump to red. */
export function typedColor(current: Hsv, hex: string): Hsv {
  const typed = hexToHsv(hex);
  return typed.s <= 0.02 ? { h: current.h, s: typed.s, v: typed.v } : typed;
}

/** What the hex field keeps of typed text: upper case, at most 6 characters. */
export function sanitiseHexText(text: string): string {
  // The field sits after a fixed "#", so a pasted "#RRGGBB" keeps its digits.
  return text.replace(/^\s*#/, "").toUpperCase().slice(0, 6);
}

export function placePicker(
  button: { left: number; top: number; bottom: number; width: number },
  pickerHeight: number,
  win: { width: number; height: number },
): { left: number; top: number } {
  const centre = button.left + button.width / 2;
  const left = Math.max(WINDOW_MARGIN, Math.min(win.width - PICKER_WIDTH - WINDOW_MARGIN, centre - PICKER_WIDTH / 2));
  const above = button.top - pickerHeight - PICKER_GAP;
  const top = above > WINDOW_MARGIN ? above : Math.min(button.bottom + PICKER_GAP, win.height - pickerHeight - WINDOW_MARGIN);
  return { left, top };
}
