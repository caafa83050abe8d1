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

// Beyond this a number is no page's coordinate or scale; it also keeps
// String() from writing an exponent, which PDF numbers cannot have.
const NUMBER_LIMIT = 1e9;

/** A PDF number: a plain decimal of at most six places, within ±1e9; 0 for what is not finite. */
export function num(v: number): string {
  if (!Number.isFinite(v)) return "0";
  // Six decimals: the matrix carries the grid's 1/100 and a page's scale.
  const r = Math.round(Math.min(NUMBER_LIMIT, Math.max(-NUMBER_LIMIT, v)) * 1e6) / 1e6;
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
 * Ink may lie this far outside the page (in page units) and still be written;
 * further out it is drawn at this distance, where no reader shows it.
 */
export const INK_MARGIN = PAGE_SCALE;

/** The visible page in page units: x from 0 to 1000, y from 0 to the shown height. */
export interface InkBox {
  width: number;
  height: number;
}

export function inkBox(frame: PageFrame): InkBox {
  const quarter = frame.rotation === 90 || frame.rotation === 270;
  const shownHeight = quarter ? frame.right - frame.left : frame.top - frame.bottom;
  const width = shownWidth(frame);
  return { width: PAGE_SCALE, height: width > 0 ? (shownHeight / width) * PAGE_SCALE : PAGE_SCALE };
}

const clamp = (v: number, low: number, high: number) => Math.min(high, Math.max(low, v));

/**
 * The stroke as the outline may take it: points that are not finite dropped
 * (as the canvas skips them), coordinates held to the page box plus the margin.
 */
export function drawablePoints(stroke: Stroke, box: InkBox): Stroke {
  const points = stroke.points
    .filter((pt) => Number.isFinite(pt.x) && Number.isFinite(pt.y) && Number.isFinite(pt.p))
    .map((pt) => ({
      x: clamp(pt.x, -INK_MARGIN / PAGE_SCALE, (box.width + INK_MARGIN) / PAGE_SCALE),
      y: clamp(pt.y, -INK_MARGIN / PAGE_SCALE, (box.height + INK_MARGIN) / PAGE_SCALE),
      p: pt.p,
    }));
  return { ...stroke, points };
}

/** The outline held to the page box plus the margin; empty when any vertex is not finite. */
function boundedOutline(polygon: readonly Vec[], box: InkBox): Vec[] {
  if (!polygon.every((v) => Number.isFinite(v.x) && Number.isFinite(v.y))) return [];
  return polygon.map((v) => ({
    x: clamp(v.x, -INK_MARGIN, box.width + INK_MARGIN),
    y: clamp(v.y, -INK_MARGIN, box.height + INK_MARGIN),
  }));
}

/**
 * How far (in points) the written outline may stray from the one the reader
 * draws: far below a device pixel at 600 dpi (0.12 pt).
 */
export const INK_TOLERANCE_PT = 0.05;

/**
 * The polygon with the vertices dropped that lie within `tolerance` of the
 * line between the ones kept (Douglas–Peucker around the ring). The traced
 * curve cuts each corner through the midpoints of its two edges: at a vertex
 * where that cut is wider than the tolerance, the vertex and both neighbours
 * stay, so the cut stays where the canvas has it.
 */
export function simplifyPolygon(polygon: readonly Vec[], tolerance: number): Vec[] {
  const n = polygon.length;
  if (n <= 4 || !(tolerance > 0)) return [...polygon];
  const keep = new Uint8Array(n);
  for (let i = 0; i < n; i++) {
    const a = polygon[(i + n - 1) % n];
    const q = polygon[i];
    const b = polygon[(i + 1) % n];
    // The curve passes a quarter of the way from the vertex to its neighbours' midpoint.
    if (Math.hypot(q.x - (a.x + b.x) / 2, q.y - (a.y + b.y) / 2) / 4 > tolerance) {
      keep[(i + n - 1) % n] = 1;
      keep[i] = 1;
      keep[(i + 1) % n] = 1;
    }
  }
  const anchors: number[] = [];
  for (let i = 0; i < n; i++) if (keep[i]) anchors.push(i);
  if (anchors.length < 2) {
    // No corner: split at the first vertex and the one farthest from it.
    const p0 = polygon[0];
    let far = 1;
    for (let i = 1; i < n; i++) {
      if ((polygon[i].x - p0.x) ** 2 + (polygon[i].y - p0.y) ** 2 > (polygon[far].x - p0.x) ** 2 + (polygon[far].y - p0.y) ** 2) far = i;
    }
    anchors.splice(0, anchors.length, 0, far);
    keep[0] = keep[far] = 1;
  }
  const limit = tolerance * tolerance;
  // Spans [from, to] of indexes around the ring (to may pass n and wrap).
  const spans: [number, number][] = anchors.map((from, k) => [from, k + 1 < anchors.length ? anchors[k + 1] : anchors[0] + n]);
  while (spans.length > 0) {
    const [from, to] = spans.pop()!;
    if (to - from < 2) continue;
    const a = polygon[from % n];
    const b = polygon[to % n];
    const dx = b.x - a.x;
    const dy = b.y - a.y;
    const length2 = dx * dx + dy * dy;
    let worst = -1;
    let worstAt = -1;
    for (let i = from + 1; i < to; i++) {
      const v = polygon[i % n];
      const t = length2 === 0 ? 0 : Math.max(0, Math.min(1, ((v.x - a.x) * dx + (v.y - a.y) * dy) / length2));
      const d = (v.x - a.x - t * dx) ** 2 + (v.y - a.y - t * dy) ** 2;
      if (d > worst) {
        worst = d;
        worstAt = i;
      }
    }
    if (worst > limit) {
      keep[worstAt % n] = 1;
      spans.push([from, worstAt], [worstAt, to]);
    }
  }
  const out: Vec[] = [];
  for (let i = 0; i < n; i++) if (keep[i]) out.push(polygon[i]);
  return out;
}

/**
 * The path of one outline polygon: start at the midpoint of the first edge,
 * then a curve through each vertex to the next midpoint, closed. Each
 * quadratic (p, q, e) becomes the cubic (p, p + ⅔(q − p), e + ⅔(q − e), e),
 * or a straight line where it bows less than `flat` (page units) from its chord.
 */
export function polygonPath(polygon: readonly Vec[], flat = 0): string {
  const n = polygon.length;
  if (n === 0) return "";
  const p0 = polygon[0];
  const p1 = polygon[1 % n];
  let x = (p0.x + p1.x) / 2;
  let y = (p0.y + p1.y) / 2;
  // A quadratic lies at most half its control point's distance from the chord.
  const limit = (2 * flat) ** 2;
  let out = `${grid(x)} ${grid(y)} m\n`;
  for (let i = 1; i < n; i++) {
    const q = polygon[i];
    const b = polygon[i + 1 < n ? i + 1 : 0];
    const ex = (q.x + b.x) / 2;
    const ey = (q.y + b.y) / 2;
    const cx = ex - x;
    const cy = ey - y;
    const chord2 = cx * cx + cy * cy;
    const cross = (q.x - x) * cy - (q.y - y) * cx;
    if (chord2 > 0 && (cross * cross) / chord2 <= limit) out += `${grid(ex)} ${grid(ey)} l\n`;
    else {
      out += `${grid(x + (2 / 3) * (q.x - x))} ${grid(y + (2 / 3) * (q.y - y))} ${grid(ex + (2 / 3) * (q.x - ex))} ${grid(ey + (2 / 3) * (q.y - ey))} ${grid(ex)} ${grid(ey)} c\n`;
    }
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
export function inkContent(strokes: readonly Stroke[], frame: PageFrame, highlighterState: string): string {
  const [a, b, c, d, e, f] = inkMatrix(frame);
  const box = inkBox(frame);
  // The tolerance in page units: half for dropping vertices, half for flattening curves.
  const width = shownWidth(frame);
  const tolerance = width > 0 ? (INK_TOLERANCE_PT * PAGE_SCALE) / width : 0;
  const g = 1 / PATH_GRID;
  const parts: string[] = ["q", `${[a * g, b * g, c * g, d * g, e, f].map(num).join(" ")} cm`];
  for (const stroke of strokes) {
    const polygon = simplifyPolygon(boundedOutline(outlineForStroke(drawablePoints(stroke, box)), box), tolerance / 2);
    if (polygon.length === 0) continue;
    const highlighter = stroke.tool === "highlighter";
    parts.push("q");
    if (highlighter) parts.push(`/${highlighterState} gs`);
    parts.push(`${rgbOperands(stroke.color)} rg`);
    parts.push(polygonPath(polygon, tolerance / 2));
    parts.push("f");
    parts.push("Q");
  }
  parts.push("Q");
  return parts.join("\n");
}
