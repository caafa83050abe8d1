// Colour texts are "#RRGGBB" in upper case; the picker works in RGB and HSV.

export interface Rgb {
  r: number;
  g: number;
  b: number;
}

/** Hue in degrees 0 … 360, saturation and value 0 … 1. */
export interface Hsv {
  h: number;
  s: number;
  v: number;
}

const HEX_DIGITS = /^[0-9a-fA-F]+$/;

/** "#RRGGBB" in upper case, or undefined when the text is no colour. */
export function parseHexColor(text: string): string | undefined {
  let digits = text.trim();
  if (digits.startsWith("#")) digits = digits.slice(1);
  if (digits.length === 3 || digits.length === 4) {
    if (!HEX_DIGITS.test(digits)) return undefined;
    // A fourth, alpha digit is dropped.
    digits = Array.from(digits, (c) => c + c).join("").slice(0, 6);
  }
  if (digits.length !== 6 || !HEX_DIGITS.test(digits)) return undefined;
  return "#" + digits.toUpperCase();
}

/** Channels 0 … 255; text that does not parse counts as black. */
export function hexToRgb(text: string): Rgb {
  const hex = parseHexColor(text) ?? "#000000";
  return {
    r: parseInt(hex.slice(1, 3), 16),
    g: parseInt(hex.slice(3, 5), 16),
    b: parseInt(hex.slice(5, 7), 16),
  };
}

function channelHex(value: number): string {
  const c = Math.min(255, Math.max(0, Math.round(value)));
  // A channel that is no number at all is written as 0 rather than "NaN".
  return (Number.isNaN(c) ? 0 : c).toString(16).toUpperCase().padStart(2, "0");
}

export function rgbToHex(r: number, g: number, b: number): string {
  return "#" + channelHex(r) + channelHex(g) + channelHex(b);
}

export function rgbToHsv(r: number, g: number, b: number): Hsv {
  const rf = r / 255;
  const gf = g / 255;
  const bf = b / 255;
  const max = Math.max(rf, gf, bf);
  const min = Math.min(rf, gf, bf);
  const delta = max - min;
  let h = 0;
  if (delta !== 0) {
    if (max === rf) h = ((gf - bf) / delta) % 6;
    else if (max === gf) h = (bf - rf) / delta + 2;
    else h = (rf - gf) / delta + 4;
    h *= 60;
    if (h < 0) h += 360;
  }
  const s = max === 0 ? 0 : delta / max;
  return { h, s, v: max };
}

/** Channels 0 … 255, not rounded. */
export function hsvToRgb(h: number, s: number, v: number): Rgb {
  const c = v * s;
  const hp = (((h % 360) + 360) % 360) / 60;
  const x = c * (1 - Math.abs((hp % 2) - 1));
  let r1: number;
  let g1: number;
  let b1: number;
  if (hp < 1) [r1, g1, b1] = [c, x, 0];
  else if (hp < 2) [r1, g1, b1] = [x, c, 0];
  else if (hp < 3) [r1, g1, b1] = [0, c, x];
  else if (hp < 4) [r1, g1, b1] = [0, x, c];
  else if (hp < 5) [r1, g1, b1] = [x, 0, c];
  else [r1, g1, b1] = [c, 0, x];
  const m = v - c;
  return { r: (r1 + m) * 255, g: (g1 + m) * 255, b: (b1 + m) * 255 };
}

export function hexToHsv(text: string): Hsv {
  const { r, g, b } = hexToRgb(text);
  return rgbToHsv(r, g, b);
}

export function hsvToHex(h: number, s: number, v: number): string {
  const { r, g, b } = hsvToRgb(h, s, v);
  return rgbToHex(r, g, b);
}
