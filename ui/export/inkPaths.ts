// Ink as PDF path operators: the same outline the canvas fills, in page units,
// traced with the canvas's midpoint curves (each quadratic written as the
// cubic PDF needs), placed by one matrix from page units to the page's own
// user space.

import type { Stroke } from "../store";
// The modules themselves, not the ink index: this also runs in workers.
import { hexToRgb } from "../ink/color";
import { PAGE_SCALE, outlineForStroke } from "../ink/geometry";
import type { Vec } from "../ink/outline";

/** What the ink layer draws of a stroke. */
export type InkStroke = Pick<Stroke, "tool" | "color" | "width" | "points">;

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
 * Outline coordinates are written as whole tenths of a page unit (the ink
 * matrix carries the 1/10), at most 0.03 pt off on a page as wide as A4,
 * which keeps the content short; pages wider than 800 pt get hundredths.
 */
export const PATH_GRID = 10;
const FINE_GRID = 100;

export function pathGrid(frame: PageFrame): number {
  return shownWidth(frame) > 800 ? FINE_GRID : PATH_GRID;
}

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
export function drawablePoints<S extends Pick<Stroke, "points">>(stroke: S, box: InkBox): S {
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

// Scratch for runs of straight lines, reused from outline to outline.
let runXs = new Float64Array(256);
let runYs = new Float64Array(256);
let keepMarks = new Uint8Array(256);
let spanStack = new Int32Array(1024);

/**
 * Marks in `keep` which of the first `n` points of an open polyline to keep so
 * that none dropped lies further than `tolerance` from it (Douglas–Peucker).
 */
function keptPoints(xs: Float64Array, ys: Float64Array, n: number, tolerance: number, keep: Uint8Array): void {
  keep.fill(0, 0, n);
  keep[0] = 1;
  keep[n - 1] = 1;
  const limit = tolerance * tolerance;
  // Each kept point pushes two spans: at most 2n + 1 on the stack.
  if (spanStack.length < 4 * n + 2) spanStack = new Int32Array(4 * n + 2);
  const spans = spanStack;
  let top = 0;
  spans[top++] = 0;
  spans[top++] = n - 1;
  while (top > 0) {
    const to = spans[--top];
    const from = spans[--top];
    if (to - from < 2) continue;
    const dx = xs[to] - xs[from];
    const dy = ys[to] - ys[from];
    const length2 = dx * dx + dy * dy;
    let worst = -1;
    let worstAt = -1;
    for (let i = from + 1; i < to; i++) {
      const px = xs[i] - xs[from];
      const py = ys[i] - ys[from];
      const t = length2 === 0 ? 0 : Math.max(0, Math.min(1, (px * dx + py * dy) / length2));
      const d = (px - t * dx) ** 2 + (py - t * dy) ** 2;
      if (d > worst) {
        worst = d;
        worstAt = i;
      }
    }
    if (worst > limit) {
      keep[worstAt] = 1;
      spans[top++] = from;
      spans[top++] = worstAt;
      spans[top++] = worstAt;
      spans[top++] = to;
    }
  }
}

/**
 * The path of one outline polygon: start at the midpoint of the first edge,
 * then a curve through each vertex to the next midpoint, closed, as the canvas
 * traces it. Each quadratic (p, q, e) becomes the cubic (p, p + ⅔(q − p),
 * e + ⅔(q − e), e), or a straight line where it bows less than half the
 * tolerance from its chord; runs of such lines then drop the points that lie
 * within the other half of the line through the ones kept. So the path stays
 * within `tolerance` (page units) of the traced curve.
 */
export function polygonPath(polygon: readonly Vec[], tolerance = 0, scale = PATH_GRID): string {
  const sink = new ContentBytes();
  writePolygonPath(sink, polygon, tolerance, scale);
  return new TextDecoder().decode(sink.bytes()).trimEnd();
}

/**
 * Content text written straight as ASCII bytes: integers digit by digit, so
 * a page's ink never goes through strings and their encoding.
 */
export class ContentBytes {
  private buffer = new Uint8Array(1 << 16);
  private at = 0;

  private room(n: number): void {
    if (this.at + n <= this.buffer.length) return;
    const grown = new Uint8Array(Math.max(this.buffer.length * 2, this.at + n));
    grown.set(this.buffer.subarray(0, this.at));
    this.buffer = grown;
  }

  /** An integer and a space. */
  int(value: number): void {
    this.room(24);
    const out = this.buffer;
    let v = value;
    if (v < 0) {
      out[this.at++] = 0x2d;
      v = -v;
    }
    if (v === 0) out[this.at++] = 0x30;
    else if (v > 0) {
      // Digits written from the last one back, into the room they take.
      let end = this.at + 1;
      for (let t = v; t >= 10; t = Math.floor(t / 10)) end++;
      this.at = end;
      while (v > 0) {
        const next = Math.floor(v / 10);
        out[--end] = 0x30 + (v - next * 10);
        v = next;
      }
    }
    out[this.at++] = 0x20;
  }

  /** ASCII text as it is. */
  text(value: string): void {
    this.room(value.length);
    for (let k = 0; k < value.length; k++) this.buffer[this.at++] = value.charCodeAt(k);
  }

  bytes(): Uint8Array {
    // A copy of its own: a view would carry the whole buffer into a worker.
    return this.buffer.slice(0, this.at);
  }
}

function writePolygonPath(sink: ContentBytes, polygon: readonly Vec[], tolerance: number, scale: number): void {
  const n = polygon.length;
  if (n === 0) return;
  if (runXs.length < n + 1) {
    runXs = new Float64Array(2 * n);
    runYs = new Float64Array(2 * n);
    keepMarks = new Uint8Array(2 * n);
  }
  const xs = runXs;
  const ys = runYs;
  const keep = keepMarks;
  const p0 = polygon[0];
  const p1 = polygon[1 % n];
  let x = (p0.x + p1.x) / 2;
  let y = (p0.y + p1.y) / 2;
  const half = tolerance / 2;
  // A quadratic lies at most half its control point's distance from the chord.
  const limit = (2 * half) ** 2;
  sink.int(Math.round(x * scale));
  sink.int(Math.round(y * scale));
  sink.text("m\n");
  // The run of straight lines being gathered: its start and each end point.
  xs[0] = x;
  ys[0] = y;
  let run = 1;
  const flush = () => {
    if (run > 1) {
      if (half > 0) keptPoints(xs, ys, run, half, keep);
      for (let k = 1; k < run; k++) {
        if (half > 0 && !keep[k]) continue;
        sink.int(Math.round(xs[k] * scale));
        sink.int(Math.round(ys[k] * scale));
        sink.text("l\n");
      }
    }
    run = 0;
  };
  for (let i = 1; i < n; i++) {
    const q = polygon[i];
    const b = polygon[i + 1 < n ? i + 1 : 0];
    const ex = (q.x + b.x) / 2;
    const ey = (q.y + b.y) / 2;
    const cx = ex - x;
    const cy = ey - y;
    const chord2 = cx * cx + cy * cy;
    const cross = (q.x - x) * cy - (q.y - y) * cx;
    if (!(tolerance > 0 && chord2 > 0 && (cross * cross) / chord2 <= limit)) {
      flush();
      sink.int(Math.round((x + (2 / 3) * (q.x - x)) * scale));
      sink.int(Math.round((y + (2 / 3) * (q.y - y)) * scale));
      sink.int(Math.round((ex + (2 / 3) * (q.x - ex)) * scale));
      sink.int(Math.round((ey + (2 / 3) * (q.y - ey)) * scale));
      sink.int(Math.round(ex * scale));
      sink.int(Math.round(ey * scale));
      sink.text("c\n");
    }
    xs[run] = ex;
    ys[run] = ey;
    run++;
    x = ex;
    y = ey;
  }
  flush();
  sink.text("h\n");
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
export function inkContent(strokes: readonly InkStroke[], frame: PageFrame, highlighterState: string): Uint8Array {
  const [a, b, c, d, e, f] = inkMatrix(frame);
  const box = inkBox(frame);
  // The tolerance in page units.
  const width = shownWidth(frame);
  const tolerance = width > 0 ? (INK_TOLERANCE_PT * PAGE_SCALE) / width : 0;
  const scale = pathGrid(frame);
  const g = 1 / scale;
  const sink = new ContentBytes();
  sink.text(`q\n${[a * g, b * g, c * g, d * g, e, f].map(num).join(" ")} cm\n`);
  for (const stroke of strokes) {
    const polygon = boundedOutline(outlineForStroke(drawablePoints(stroke, box)), box);
    if (polygon.length === 0) continue;
    sink.text(stroke.tool === "highlighter" ? `q\n/${highlighterState} gs\n` : "q\n");
    sink.text(`${rgbOperands(stroke.color)} rg\n`);
    writePolygonPath(sink, polygon, tolerance, scale);
    sink.text("f\nQ\n");
  }
  sink.text("Q");
  return sink.bytes();
}

/** Strokes as a worker takes them: what each draws, and every point's x, y, p in one array. */
export interface PackedInk {
  strokes: { tool: Stroke["tool"]; color: string; width: number; count: number }[];
  coords: Float64Array;
}

// Anything not a number reads as NaN, which the outline drops as it drops a non-number.
const asNumber = (v: unknown): number => (typeof v === "number" ? v : NaN);

export function packInk(strokes: readonly InkStroke[]): PackedInk {
  let total = 0;
  for (const s of strokes) total += s.points.length;
  const coords = new Float64Array(total * 3);
  let at = 0;
  const packed: PackedInk["strokes"] = [];
  for (const s of strokes) {
    for (const pt of s.points) {
      coords[at++] = asNumber(pt.x);
      coords[at++] = asNumber(pt.y);
      coords[at++] = asNumber(pt.p);
    }
    packed.push({ tool: s.tool, color: s.color, width: s.width, count: s.points.length });
  }
  return { strokes: packed, coords };
}

export function unpackInk({ strokes, coords }: PackedInk): InkStroke[] {
  let at = 0;
  return strokes.map(({ tool, color, width, count }) => {
    const points = new Array<InkStroke["points"][number]>(count);
    for (let k = 0; k < count; k++, at += 3) points[k] = { x: coords[at], y: coords[at + 1], p: coords[at + 2] };
    return { tool, color, width, points };
  });
}
