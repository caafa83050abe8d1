// Painting strokes and the geometry of ink on a page: outlines in page units,
// the eraser's hit test, thinning and point pressure.

import type { Stroke, StrokePoint } from "../store";
import { outlineStroke, type OutlineOptions, type Vec } from "./outline";

/** Page units per page width. */
export const PAGE_SCALE = 1000;
/** A highlighter stroke is drawn this many times its stored width. */
export const HIGHLIGHTER_FACTOR = 6;
/** Eraser radius in page units. */
export const ERASER_RADIUS = 14;
/** Squared distance, in page-width fractions, below which a new point is not recorded. */
export const CAPTURE_SPACING = 0.00002;
/** Final thinning distance of a finished stroke, in page units. */
export const THIN_DISTANCE = 2;
/** Per-axis tolerance, in page-width fractions, under which a straight line collapses to a dot. */
export const LINE_COLLAPSE = 0.000001;
export const HIGHLIGHTER_ALPHA = 0.55;

const penOptions = (size: number): OutlineOptions => ({
  size,
  thinning: 0.62,
  smoothing: 0.52,
  streamline: 0.42,
  simulatePressure: true,
  start: { cap: true, taper: 0 },
  end: { cap: true, taper: 0 },
  last: true,
});

const highlighterOptions = (size: number): OutlineOptions => ({
  size,
  thinning: 0,
  smoothing: 0.52,
  streamline: 0.28,
  simulatePressure: false,
  start: { cap: true, taper: 0 },
  end: { cap: true, taper: 0 },
  last: true,
});

/** The outline options of a stroke's tool. */
export function outlineOptionsFor(stroke: Pick<Stroke, "tool" | "width">): OutlineOptions {
  return stroke.tool === "highlighter"
    ? highlighterOptions(stroke.width * HIGHLIGHTER_FACTOR)
    : penOptions(stroke.width);
}

/** Half the drawn width, in page units. */
export function halfWidth(stroke: Pick<Stroke, "tool" | "width">): number {
  return stroke.tool === "highlighter" ? (stroke.width * HIGHLIGHTER_FACTOR) / 2 : stroke.width / 2;
}

/** The outline polygon of a stroke in page units; a one-point stroke is a small diamond. */
export function outlineForStroke(stroke: Stroke): Vec[] {
  const points = stroke.points;
  if (points.length === 0) return [];
  if (points.length === 1) {
    const x = points[0].x * PAGE_SCALE;
    const y = points[0].y * PAGE_SCALE;
    const h = halfWidth(stroke);
    return [
      { x: x - h, y },
      { x, y: y - h },
      { x: x + h, y },
      { x, y: y + h },
    ];
  }
  return outlineStroke(points, outlineOptionsFor(stroke), PAGE_SCALE);
}

/**
 * Traces the polygon as quadratic curves through the midpoints of its edges,
 * each vertex a control point; P0 itself is only reached by the closing line.
 */
function tracePolygon(path: CanvasPath, polygon: readonly Vec[]): void {
  const n = polygon.length;
  const p0 = polygon[0];
  const p1 = polygon[1 % n];
  path.moveTo((p0.x + p1.x) / 2, (p0.y + p1.y) / 2);
  for (let i = 1; i < n; i++) {
    const a = polygon[i];
    const b = polygon[i + 1 < n ? i + 1 : 0];
    path.quadraticCurveTo(a.x, a.y, (a.x + b.x) / 2, (a.y + b.y) / 2);
  }
  path.closePath();
}

function fillStroke(ctx: CanvasRenderingContext2D, stroke: Stroke, pixelsPerUnit: number, path: Path2D | null, polygon: readonly Vec[] | null): void {
  ctx.save();
  ctx.scale(pixelsPerUnit, pixelsPerUnit);
  ctx.fillStyle = stroke.color;
  if (stroke.tool === "highlighter") {
    ctx.globalAlpha = HIGHLIGHTER_ALPHA;
    ctx.globalCompositeOperation = "multiply";
  }
  if (path) {
    ctx.fill(path, "nonzero");
  } else {
    ctx.beginPath();
    tracePolygon(ctx, polygon!);
    ctx.fill("nonzero");
  }
  ctx.restore();
}

/** Paints one stroke; pixels per unit = page width in CSS pixels ÷ 1000. */
export function paintStroke(ctx: CanvasRenderingContext2D, stroke: Stroke, pixelsPerUnit: number): void {
  paintStrokeBounded(ctx, stroke, pixelsPerUnit);
}

/** A box in CSS pixels. */
export interface Bounds {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/**
 * Paints one stroke and returns the box, in CSS pixels, that holds its ink; the
 * curves run between edge midpoints, so they stay inside the polygon's box.
 */
export function paintStrokeBounded(ctx: CanvasRenderingContext2D, stroke: Stroke, pixelsPerUnit: number): Bounds | null {
  const polygon = outlineForStroke(stroke);
  if (polygon.length === 0) return null;
  fillStroke(ctx, stroke, pixelsPerUnit, null, polygon);
  const b = polygonBounds(polygon);
  return { left: b.left * pixelsPerUnit, top: b.top * pixelsPerUnit, right: b.right * pixelsPerUnit, bottom: b.bottom * pixelsPerUnit };
}

/** Clears a box, in CSS pixels, with a margin for anti-aliasing, under a transform that scales by the resolution. */
export function clearBounds(ctx: CanvasRenderingContext2D, bounds: Bounds): void {
  const margin = 2;
  ctx.clearRect(bounds.left - margin, bounds.top - margin, bounds.right - bounds.left + 2 * margin, bounds.bottom - bounds.top + 2 * margin);
}

// Committed strokes are values that never change, so their traced outlines are
// kept per record. The entry also remembers what the outline was made from, so
// a record changed in place (which callers should not do) is simply traced again.
/** A committed stroke's traced outline and the box of its polygon, both in page units. */
export interface CommittedOutline {
  readonly points: readonly StrokePoint[];
  readonly count: number;
  readonly width: number;
  readonly tool: string;
  readonly path: Path2D | null;
  readonly bounds: Bounds | null;
}
const pathCache = new WeakMap<Stroke, CommittedOutline>();

/** The cached outline of a committed stroke; a new entry whenever the record's geometry changed. */
export function committedOutline(stroke: Stroke): CommittedOutline {
  const hit = pathCache.get(stroke);
  if (hit && hit.points === stroke.points && hit.count === stroke.points.length && hit.width === stroke.width && hit.tool === stroke.tool) {
    return hit;
  }
  const polygon = outlineForStroke(stroke);
  let path: Path2D | null = null;
  let bounds: Bounds | null = null;
  if (polygon.length > 0) {
    path = new Path2D();
    tracePolygon(path, polygon);
    bounds = polygonBounds(polygon);
  }
  const entry = { points: stroke.points, count: stroke.points.length, width: stroke.width, tool: stroke.tool, path, bounds };
  pathCache.set(stroke, entry);
  return entry;
}

function polygonBounds(polygon: readonly Vec[]): Bounds {
  let left = Infinity;
  let top = Infinity;
  let right = -Infinity;
  let bottom = -Infinity;
  for (const p of polygon) {
    if (p.x < left) left = p.x;
    if (p.x > right) right = p.x;
    if (p.y < top) top = p.y;
    if (p.y > bottom) bottom = p.y;
  }
  return { left, top, right, bottom };
}

/** Paints one committed stroke through its cached outline path, with its own save, scale and restore. */
export function paintCommittedStroke(ctx: CanvasRenderingContext2D, stroke: Stroke, pixelsPerUnit: number): void {
  const path = committedOutline(stroke).path;
  if (path) fillStroke(ctx, stroke, pixelsPerUnit, path, null);
}

/**
 * Paints committed strokes in order, with the same pixels as painting each one
 * alone, but setting the scale once and colour, alpha and compositing only
 * where they change from one stroke to the next.
 */
export function paintCommittedStrokes(ctx: CanvasRenderingContext2D, strokes: Iterable<Stroke>, pixelsPerUnit: number): void {
  ctx.save();
  ctx.scale(pixelsPerUnit, pixelsPerUnit);
  ctx.globalAlpha = 1;
  ctx.globalCompositeOperation = "source-over";
  let highlighter = false;
  let color: string | null = null;
  for (const stroke of strokes) {
    const path = committedOutline(stroke).path;
    if (!path) continue;
    const isHighlighter = stroke.tool === "highlighter";
    if (isHighlighter !== highlighter) {
      highlighter = isHighlighter;
      ctx.globalAlpha = isHighlighter ? HIGHLIGHTER_ALPHA : 1;
      ctx.globalCompositeOperation = isHighlighter ? "multiply" : "source-over";
    }
    if (stroke.color !== color) {
      color = stroke.color;
      // A colour the canvas cannot parse leaves black, as a fresh state would.
      ctx.fillStyle = "#000000";
      ctx.fillStyle = color;
    }
    ctx.fill(path, "nonzero");
  }
  ctx.restore();
}

/** Device pixels per CSS pixel for page canvases. */
export function drawingResolution(zoomStep: number, devicePixelRatio: number): number {
  return Math.min(4, Math.max(1, zoomStep) * Math.min(devicePixelRatio || 1, 2));
}

/** Gives the canvas its backing store and CSS size; returns whether the backing store changed. */
export function sizeCanvas(canvas: HTMLCanvasElement, width: number, height: number, resolution: number): boolean {
  const pw = Math.max(1, Math.floor(width * resolution));
  const ph = Math.max(1, Math.floor(height * resolution));
  let changed = false;
  if (canvas.width !== pw || canvas.height !== ph) {
    canvas.width = pw;
    canvas.height = ph;
    changed = true;
  }
  const cssW = `${width}px`;
  const cssH = `${height}px`;
  if (canvas.style.width !== cssW) canvas.style.width = cssW;
  if (canvas.style.height !== cssH) canvas.style.height = cssH;
  return changed;
}

/** Clears the canvas and leaves its transform scaling CSS pixels to device pixels. */
export function clearCanvas(ctx: CanvasRenderingContext2D, resolution: number): void {
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
  ctx.setTransform(resolution, 0, 0, resolution, 0, 0);
}

/**
 * Sizes the canvas and paints the strokes in list order, oldest first, so newer
 * ink lies on top. A canvas without a 2-D context paints nothing.
 */
export function paintStrokes(
  canvas: HTMLCanvasElement,
  strokes: readonly Stroke[],
  width: number,
  height: number,
  resolution: number,
  ctx: CanvasRenderingContext2D | null = canvas.getContext("2d"),
): void {
  sizeCanvas(canvas, width, height, resolution);
  if (!ctx) return;
  clearCanvas(ctx, resolution);
  paintCommittedStrokes(ctx, strokes, width / PAGE_SCALE);
}

function segmentDistance2(px: number, py: number, ax: number, ay: number, bx: number, by: number): number {
  const dx = bx - ax;
  const dy = by - ay;
  const dd = dx * dx + dy * dy;
  if (dd === 0) {
    const ex = px - ax;
    const ey = py - ay;
    return ex * ex + ey * ey;
  }
  let t = ((px - ax) * dx + (py - ay) * dy) / dd;
  t = t < 0 ? 0 : t > 1 ? 1 : t;
  const ex = px - (ax + t * dx);
  const ey = py - (ay + t * dy);
  return ex * ex + ey * ey;
}

/** Whether the eraser at (x, y) with the radius touches the stroke; all in page-width fractions. */
export function strokeHitByEraser(stroke: Stroke, x: number, y: number, radius: number): boolean {
  const points = stroke.points;
  if (points.length === 0) return false;
  const limit = radius + halfWidth(stroke) / PAGE_SCALE;
  const limit2 = limit * limit;
  if (points.length === 1) {
    const dx = points[0].x - x;
    const dy = points[0].y - y;
    return dx * dx + dy * dy <= limit2;
  }
  for (let i = 1; i < points.length; i++) {
    const a = points[i - 1];
    const b = points[i];
    if (segmentDistance2(x, y, a.x, a.y, b.x, b.y) <= limit2) return true;
  }
  return false;
}

/** Drops points closer than `distance` page units to the last kept one; keeps the ends. */
export function thinPoints(points: readonly StrokePoint[], distance = THIN_DISTANCE): StrokePoint[] {
  if (points.length <= 2) return points.slice();
  const d = distance / PAGE_SCALE;
  const min2 = d * d;
  const kept: StrokePoint[] = [points[0]];
  let last = points[0];
  for (let i = 1; i < points.length - 1; i++) {
    const p = points[i];
    const dx = p.x - last.x;
    const dy = p.y - last.y;
    if (dx * dx + dy * dy >= min2) {
      kept.push(p);
      last = p;
    }
  }
  kept.push(points[points.length - 1]);
  return kept;
}

/** 0.5 until a pen has been seen; then the reported pressure clamped to 0.05 … 1, or 0.5 when there is none. */
export function pointPressure(event: { pressure?: number }, penSeen: boolean): number {
  if (!penSeen) return 0.5;
  const p = event.pressure;
  if (typeof p !== "number" || !(p > 0)) return 0.5;
  return Math.min(1, Math.max(0.05, p));
}
