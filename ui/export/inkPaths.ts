// Ink as PDF path operators: the same outline the canvas fills, in page units,
// traced with the canvas's midpoint curves (each quadratic written as the
// cubic PDF needs), placed by one matrix from page units to the page's own
// user space.

import type { Stroke } from "../store";
import { PAGE_SCALE, hexToRgb, outlineForStroke, type Vec } from "../ink";

/** A PDF page's visible box and its /Rotate, as the reader shows it. */
export interface PageFrame {
  /** Lower-left and upper-right corners of the crop box, in user space. */
  left: number;
  bottom: number;
  right: number;
  top: number;
  /** 0, 90, 180 or 270. */
  rotation: number;
}

export type Matrix = [number, number, number, number, number, number];

/** Width of the page as shown, in points: the crop box turned by its rotation. */
export function shownWidth(frame: PageFrame): number {
  const quarter = frame.rotation === 90 || frame.rotation === 270;
  return quarter ? frame.top - frame.bottom : frame.right - frame.left;
}

/**
 * The matrix from page units (x right, y down, 1000 per shown width) to user
 * space. A page turned clockwise shows its lower-left corner at the top left for
 * 90, its upper-right for 180's bottom right, and so on.
 */
export function inkMatrix(frame: PageFrame): Matrix {
  const s = shownWidth(frame) / PAGE_SCALE;
  const { left, bottom, right, top } = frame;
  switch (frame.rotation) {
    case 90:
      return [0, s, s, 0, left, bottom];
    case 180:
      return [-s, 0, 0, s, right, bottom];
    case 270:
      return [0, -s, -s, 0, right, top];
    default:
      return [s, 0, 0, -s, left, top];
  }
}

/** Normalises a /Rotate value (any multiple of 90, possibly negative). */
export function normaliseRotation(angle: number): number {
  const quarter = Math.round(angle / 90);
  return (((quarter % 4) + 4) % 4) * 90;
}

function num(v: number): string {
  // Six decimals: the matrix carries the grid's 1/100 and a page's scale.
  const r = Math.round(v * 1e6) / 1e6;
  return Object.is(r, -0) ? "0" : String(r);
}

/**
 * Outline coordinates are written as whole hundredths of a page unit (the
 * ink matrix carries the 1/100), which is far below a device pixel and keeps
 * the content short and quick to write.
 */
export const PATH_GRID = 100;

const grid = (v: number): number => Math.round(v * PATH_GRID);

/**
 * The path of one outline polygon: start at the midpoint of the first edge,
 * then a curve through each vertex to the next midpoint, closed. Each
 * quadratic (p, q, e) becomes the cubic (p, p + ⅔(q − p), e + ⅔(q − e), e).
 */
export function polygonPath(polygon: readonly Vec[]): string {
  const n = polygon.length;
  if (n === 0) return "";
  const p0 = polygon[0];
  const p1 = polygon[1 % n];
  let x = (p0.x + p1.x) / 2;
  let y = (p0.y + p1.y) / 2;
  let out = `${grid(x)} ${grid(y)} m\n`;
  for (let i = 1; i < n; i++) {
    const q = polygon[i];
    const b = polygon[i + 1 < n ? i + 1 : 0];
    const ex = (q.x + b.x) / 2;
    const ey = (q.y + b.y) / 2;
    out += `${grid(x + (2 / 3) * (q.x - x))} ${grid(y + (2 / 3) * (q.y - y))} ${grid(ex + (2 / 3) * (q.x - ex))} ${grid(ey + (2 / 3) * (q.y - ey))} ${grid(ex)} ${grid(ey)} c\n`;
    x = ex;
    y = ey;
  }
  return out + "h";
}

/** A colour text as PDF colour operands, read as the canvas reads it; anything unreadable is black. */
export function rgbOperands(color: string): string {
  const { r, g, b } = hexToRgb(color);
  return [r, g, b].map((c) => num(c / 255)).join(" ");
}

/**
 * The content of the ink layer: one filled path per stroke in its colour,
 * highlighters under the named graphics state (alpha and multiply).
 */
export function inkContent(strokes: readonly Stroke[], matrix: Matrix, highlighterState: string): string {
  const [a, b, c, d, e, f] = matrix;
  const g = 1 / PATH_GRID;
  const parts: string[] = ["q", `${[a * g, b * g, c * g, d * g, e, f].map(num).join(" ")} cm`];
  for (const stroke of strokes) {
    const polygon = outlineForStroke(stroke);
    if (polygon.length === 0) continue;
    const highlighter = stroke.tool === "highlighter";
    parts.push("q");
    if (highlighter) parts.push(`/${highlighterState} gs`);
    parts.push(`${rgbOperands(stroke.color)} rg`);
    parts.push(polygonPath(polygon));
    parts.push("f");
    parts.push("Q");
  }
  parts.push("Q");
  return parts.join("\n");
}
