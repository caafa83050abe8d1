// The geometry of ink on a page, without any canvas: outlines in page units,
// the eraser's hit test, thinning and point pressure.

import type { Stroke, StrokePoint } from "../store";
import { outlineStroke, type OutlineOptions, type Vec } from "./outline";

/** A box given by its four edges, in the unit its user states (page units, CSS pixels). */
export interface Edges {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** A box given by its top-left corner and its size. */
export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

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
export function outlineForStroke(stroke: Pick<Stroke, "tool" | "width" | "points">): Vec[] {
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

/** The box of a polygon's vertices. */
export function polygonEdges(polygon: readonly Vec[]): Edges {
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

/** The box of a stroke's points grown by its half width, in page-width fractions, and what it was made from. */
interface Reach extends Edges {
  readonly points: readonly StrokePoint[];
  readonly count: number;
  readonly half: number;
}
const reachCache = new WeakMap<Stroke, Reach>();

// Committed strokes never change, so the box is made once per record; a record
// whose points or width changed all the same gets a new one.
function reachOf(stroke: Stroke): Reach {
  const points = stroke.points;
  const half = halfWidth(stroke) / PAGE_SCALE;
  const hit = reachCache.get(stroke);
  if (hit && hit.points === points && hit.count === points.length && hit.half === half) return hit;
  const { left, top, right, bottom } = polygonEdges(points);
  const reach = { points, count: points.length, half, left: left - half, top: top - half, right: right + half, bottom: bottom + half };
  reachCache.set(stroke, reach);
  return reach;
}

// Twice the signed area of the triangle a, b, c: which side of ab c lies on.
function cross(ax: number, ay: number, bx: number, by: number, cx: number, cy: number): number {
  return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
}

// Whether segments ab and cd cross or touch (not for segments lying on one line: their ends decide those).
function segmentsCross(ax: number, ay: number, bx: number, by: number, cx: number, cy: number, dx: number, dy: number): boolean {
  const d1 = cross(cx, cy, dx, dy, ax, ay);
  const d2 = cross(cx, cy, dx, dy, bx, by);
  const d3 = cross(ax, ay, bx, by, cx, cy);
  const d4 = cross(ax, ay, bx, by, dx, dy);
  return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

// The squared distance between segments ab and cd.
function segmentsDistance2(ax: number, ay: number, bx: number, by: number, cx: number, cy: number, dx: number, dy: number): number {
  if (segmentsCross(ax, ay, bx, by, cx, cy, dx, dy)) return 0;
  return Math.min(
    segmentDistance2(ax, ay, cx, cy, dx, dy),
    segmentDistance2(bx, by, cx, cy, dx, dy),
    segmentDistance2(cx, cy, ax, ay, bx, by),
    segmentDistance2(dx, dy, ax, ay, bx, by),
  );
}

/** Whether the eraser at (x, y) with the radius touches the stroke; all in page-width fractions. */
export function strokeHitByEraser(stroke: Stroke, x: number, y: number, radius: number): boolean {
  return strokeHitBySweep(stroke, x, y, x, y, radius);
}

/**
 * Whether the eraser moving from (ax, ay) to (bx, by) touches the stroke
 * anywhere on its way: the capsule the move sweeps against each segment, so a
 * fast swipe cannot pass through a stroke between two pointer positions. All
 * in page-width fractions.
 */
export function strokeHitBySweep(stroke: Stroke, ax: number, ay: number, bx: number, by: number, radius: number): boolean {
  const points = stroke.points;
  if (points.length === 0) return false;
  // Most strokes of a full page are far from the eraser: their box says so
  // without a look at any segment.
  const reach = reachOf(stroke);
  const left = ax < bx ? ax : bx;
  const right = ax < bx ? bx : ax;
  const top = ay < by ? ay : by;
  const bottom = ay < by ? by : ay;
  if (right < reach.left - radius || left > reach.right + radius || bottom < reach.top - radius || top > reach.bottom + radius) {
    return false;
  }
  const limit = radius + reach.half;
  const limit2 = limit * limit;
  const still = ax === bx && ay === by;
  if (points.length === 1) return segmentDistance2(points[0].x, points[0].y, ax, ay, bx, by) <= limit2;
  for (let i = 1; i < points.length; i++) {
    const p = points[i - 1];
    const q = points[i];
    const d2 = still ? segmentDistance2(ax, ay, p.x, p.y, q.x, q.y) : segmentsDistance2(ax, ay, bx, by, p.x, p.y, q.x, q.y);
    if (d2 <= limit2) return true;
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
