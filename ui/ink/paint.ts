// Painting strokes on canvases: one stroke, a list of them, and the outlines
// of committed strokes kept as paths with their boxes.

import type { Stroke, StrokePoint } from "../store";
import { HIGHLIGHTER_ALPHA, PAGE_SCALE, outlineForStroke, polygonEdges, type Edges } from "./geometry";
import type { Vec } from "./outline";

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

/**
 * Paints one stroke and returns the box, in CSS pixels, that holds its ink; the
 * curves run between edge midpoints, so they stay inside the polygon's box.
 */
export function paintStrokeBounded(ctx: CanvasRenderingContext2D, stroke: Stroke, pixelsPerUnit: number): Edges | null {
  const polygon = outlineForStroke(stroke);
  if (polygon.length === 0) return null;
  fillStroke(ctx, stroke, pixelsPerUnit, null, polygon);
  const b = polygonEdges(polygon);
  return { left: b.left * pixelsPerUnit, top: b.top * pixelsPerUnit, right: b.right * pixelsPerUnit, bottom: b.bottom * pixelsPerUnit };
}

/** Clears a box, in CSS pixels, with a margin for anti-aliasing, under a transform that scales by the resolution. */
export function clearEdges(ctx: CanvasRenderingContext2D, edges: Edges): void {
  const margin = 2;
  ctx.clearRect(edges.left - margin, edges.top - margin, edges.right - edges.left + 2 * margin, edges.bottom - edges.top + 2 * margin);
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
  readonly edges: Edges | null;
}
const pathCache = new WeakMap<Stroke, CommittedOutline>();
// Copies of a record that keep its points (a restored, recoloured or re-timed
// stroke) draw the same outline, so they find it by their points as well.
const pointsCache = new WeakMap<readonly StrokePoint[], CommittedOutline>();

function fits(hit: CommittedOutline | undefined, stroke: Stroke): hit is CommittedOutline {
  return hit !== undefined && hit.points === stroke.points && hit.count === stroke.points.length && hit.width === stroke.width && hit.tool === stroke.tool;
}

/** The cached outline of a committed stroke; a new entry whenever the record's geometry changed. */
export function committedOutline(stroke: Stroke): CommittedOutline {
  const hit = pathCache.get(stroke);
  if (fits(hit, stroke)) return hit;
  const shared = pointsCache.get(stroke.points);
  if (fits(shared, stroke)) {
    pathCache.set(stroke, shared);
    return shared;
  }
  const polygon = outlineForStroke(stroke);
  let path: Path2D | null = null;
  let edges: Edges | null = null;
  if (polygon.length > 0) {
    path = new Path2D();
    tracePolygon(path, polygon);
    edges = polygonEdges(polygon);
  }
  const entry = { points: stroke.points, count: stroke.points.length, width: stroke.width, tool: stroke.tool, path, edges };
  pathCache.set(stroke, entry);
  pointsCache.set(stroke.points, entry);
  return entry;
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

