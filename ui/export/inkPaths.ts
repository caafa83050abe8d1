// Ink as PDF path operators: the same outline the canvas fills, in page units,
// traced with the canvas's midpoint curves (each quadratic written as the
// cubic PDF needs), placed by one matrix from page units to the page's own
// user space.

import type { Stroke } from "../store";
import { PAGE_SCALE, outlineForStroke, type Vec } from "../ink";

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
  // Three decimals of a page unit are far below a device pixel.
  const r = Math.round(v * 1000) / 1000;
  return Object.is(r, -0) ? "0" : String(r);
}

/**
 * The path of one outline polygon: start at the midpoint of the first edge,
 * then a curve through each vertex to the next midpoint, closed.
 */
export function polygonPath(polygon: readonly Vec[]): string {
  const n = polygon.length;
  if (n === 0) return "";
  const p0 = polygon[0];
  const p1 = polygon[1 % n];
  let x = (p0.x + p1.x) / 2;
  let y = (p0.y + p1.y) / 2;
  const out: string[] = [`${num(x)} ${num(y)} m`];
  for (let i = 1; i < n; i++) {
    const q = polygon[i];
    const b = polygon[i + 1 < n ? i + 1 : 0];
    const ex = (q.x + b.x) / 2;
    const ey = (q.y + b.y) / 2;
    const c1x = x + (2 / 3) * (q.x - x);
    const c1y = y + (2 / 3) * (q.y - y);
    const c2x = ex + (2 / 3) * (q.x - ex);
    const c2y = ey + (2 / 3) * (q.y - ey);
    out.push(`${num(c1x)} ${num(c1y)} ${num(c2x)} ${num(c2y)} ${num(ex)} ${num(ey)} c`);
    x = ex;
    y = ey;
  }
  out.push("h");
  return out.join("\n");
}

/** "#RRGGBB" as PDF fill colour operands; anything unreadable is black. */
export function rgbOperands(color: string): string {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(color.trim());
  if (!m) return "0 0 0";
  return [m[1], m[2], m[3]].map((h) => num(parseInt(h, 16) / 255)).join(" ");
}

/**
 * The content of the ink layer: one filled path per stroke in its colour,
 * highlighters under the named graphics state (alpha and multiply).
 */
export function inkContent(strokes: readonly Stroke[], matrix: Matrix, highlighterState: string): string {
  const parts: string[] = ["q", `${matrix.map(num).join(" ")} cm`];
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
