// Selecting strokes and changing them, without any canvas: which strokes a
// freehand lasso encloses, the box around a selection and its handles, and
// the moves, scalings and restylings that make new strokes from selected ones.
// Every position is in page-width fractions, as StrokePoints are.

import { newId, type Stroke, type StrokePoint } from "../store";
import { HIGHLIGHTER_FACTOR, halfWidth, polygonEdges, strokeHitByEraser, type Edges } from "./geometry";

export interface Vec2 {
  x: number;
  y: number;
}

/** A scaling about a point followed by a shift: p′ = origin + (p − origin) × scale + shift. */
export interface SelectionTransform {
  originX: number;
  originY: number;
  scaleX: number;
  scaleY: number;
  dx: number;
  dy: number;
}

export const identityTransform: SelectionTransform = Object.freeze({ originX: 0, originY: 0, scaleX: 1, scaleY: 1, dx: 0, dy: 0 });

/** A lasso whose points all lie this close together (page widths) is a tap. */
export const TAP_SPAN = 0.006;
/** How far a tap may be from a stroke's ink and still pick it, in page widths. */
export const TAP_REACH = 0.008;
/** Handle reach around each corner of the selection box, in CSS pixels. */
export const HANDLE_REACH_PX = 14;
/** Space between the ink and the drawn box, in page widths. */
export const BOX_PAD = 0.006;
/** Narrowest a selection may be scaled to, in page widths, on either axis. */
const MIN_SPAN = 0.004;
/** Stroke widths stay within these, in page units. */
const MIN_STROKE_WIDTH = 0.1;
const MAX_STROKE_WIDTH = 500;

const BANDS = 64;

/**
 * A closed lasso prepared for many point tests: its edges sorted into
 * horizontal bands, so a point is tested only against the edges of its band.
 */
export class Lasso {
  readonly edges: Edges;
  private readonly xs: Float64Array;
  private readonly ys: Float64Array;
  private readonly bands: Int32Array[];
  private readonly bandHeight: number;

  constructor(points: readonly Vec2[]) {
    const n = points.length;
    this.xs = new Float64Array(n);
    this.ys = new Float64Array(n);
    let left = Infinity;
    let top = Infinity;
    let right = -Infinity;
    let bottom = -Infinity;
    for (let i = 0; i < n; i++) {
      const p = points[i]!;
      this.xs[i] = p.x;
      this.ys[i] = p.y;
      if (p.x < left) left = p.x;
      if (p.x > right) right = p.x;
      if (p.y < top) top = p.y;
      if (p.y > bottom) bottom = p.y;
    }
    this.edges = { left, top, right, bottom };
    this.bandHeight = n > 0 ? Math.max((bottom - top) / BANDS, 1e-12) : 1;
    const lists: number[][] = Array.from({ length: BANDS }, () => []);
    for (let i = 0; i < n; i++) {
      const j = i + 1 < n ? i + 1 : 0;
      const lo = Math.min(this.ys[i]!, this.ys[j]!);
      const hi = Math.max(this.ys[i]!, this.ys[j]!);
      const b0 = this.band(lo);
      const b1 = this.band(hi);
      for (let b = b0; b <= b1; b++) lists[b]!.push(i);
    }
    this.bands = lists.map((l) => Int32Array.from(l));
  }

  private band(y: number): number {
    const b = Math.floor((y - this.edges.top) / this.bandHeight);
    return b < 0 ? 0 : b >= BANDS ? BANDS - 1 : b;
  }

  /** Even-odd rule: whether the point lies inside the closed lasso. */
  contains(x: number, y: number): boolean {
    const e = this.edges;
    if (x < e.left || x > e.right || y < e.top || y > e.bottom) return false;
    const list = this.bands[this.band(y)]!;
    const xs = this.xs;
    const ys = this.ys;
    const n = xs.length;
    let inside = false;
    for (let k = 0; k < list.length; k++) {
      const i = list[k]!;
      const j = i + 1 < n ? i + 1 : 0;
      const yi = ys[i]!;
      const yj = ys[j]!;
      if (yi > y !== yj > y && x < ((xs[j]! - xs[i]!) * (y - yi)) / (yj - yi) + xs[i]!) inside = !inside;
    }
    return inside;
  }

  /** Whether more than half of the stroke's points lie inside. */
  encloses(stroke: Stroke): boolean {
    const points = stroke.points;
    const n = points.length;
    if (n === 0) return false;
    const need = Math.floor(n / 2) + 1;
    let inside = 0;
    let outside = 0;
    for (let i = 0; i < n; i++) {
      const p = points[i]!;
      if (this.contains(p.x, p.y)) {
        if (++inside >= need) return true;
      } else if (++outside > n - need) {
        return false;
      }
    }
    return false;
  }
}

function spanOf(points: readonly Vec2[]): number {
  const e = polygonEdges(points);
  return Math.max(e.right - e.left, e.bottom - e.top);
}

/**
 * The ids of the strokes a lasso picks, in list order: those with most of their
 * points inside it; a lasso too small to enclose anything is a tap and picks
 * the topmost stroke under it, if any.
 */
export function strokesInLasso(strokes: readonly Stroke[], path: readonly Vec2[]): string[] {
  if (path.length === 0) return [];
  if (path.length < 3 || spanOf(path) < TAP_SPAN) {
    const at = path[path.length - 1]!;
    for (let i = strokes.length - 1; i >= 0; i--) {
      if (strokeHitByEraser(strokes[i]!, at.x, at.y, TAP_REACH)) return [strokes[i]!.id];
    }
    return [];
  }
  const lasso = new Lasso(path);
  const e = lasso.edges;
  const ids: string[] = [];
  for (const stroke of strokes) {
    const b = pointEdges(stroke.points);
    // Most points inside needs at least one point inside, so a box apart is out.
    if (!b || b.right < e.left || b.left > e.right || b.bottom < e.top || b.top > e.bottom) continue;
    if (lasso.encloses(stroke)) ids.push(stroke.id);
  }
  return ids;
}

function pointEdges(points: readonly StrokePoint[]): Edges | null {
  return points.length === 0 ? null : polygonEdges(points);
}

/** The box of the strokes' ink (points grown by each half width), or null for none. */
export function selectionEdges(strokes: readonly Stroke[]): Edges | null {
  let box: Edges | null = null;
  for (const stroke of strokes) {
    const b = pointEdges(stroke.points);
    if (!b) continue;
    const h = halfWidth(stroke) / 1000;
    if (!box) box = { left: Infinity, top: Infinity, right: -Infinity, bottom: -Infinity };
    box.left = Math.min(box.left, b.left - h);
    box.top = Math.min(box.top, b.top - h);
    box.right = Math.max(box.right, b.right + h);
    box.bottom = Math.max(box.bottom, b.bottom + h);
  }
  return box;
}

export function padEdges(e: Edges, pad = BOX_PAD): Edges {
  return { left: e.left - pad, top: e.top - pad, right: e.right + pad, bottom: e.bottom + pad };
}

export type Corner = "nw" | "ne" | "sw" | "se";
export const corners: readonly Corner[] = ["nw", "ne", "sw", "se"];

export function cornerPoint(e: Edges, corner: Corner): Vec2 {
  return { x: corner[1] === "w" ? e.left : e.right, y: corner[0] === "n" ? e.top : e.bottom };
}

function opposite(corner: Corner): Corner {
  return `${corner[0] === "n" ? "s" : "n"}${corner[1] === "w" ? "e" : "w"}` as Corner;
}

/** The nearest corner whose handle is within reach of the point, if any; reach in page widths. */
export function handleAt(e: Edges, at: Vec2, reach: number): Corner | null {
  let best: Corner | null = null;
  let bestDistance = Infinity;
  for (const c of corners) {
    const p = cornerPoint(e, c);
    const dx = Math.abs(p.x - at.x);
    const dy = Math.abs(p.y - at.y);
    if (dx <= reach && dy <= reach && dx + dy < bestDistance) {
      best = c;
      bestDistance = dx + dy;
    }
  }
  return best;
}

export function insideEdges(e: Edges, at: Vec2): boolean {
  return at.x >= e.left && at.x <= e.right && at.y >= e.top && at.y <= e.bottom;
}

export function moveTransform(dx: number, dy: number): SelectionTransform {
  return { ...identityTransform, dx, dy };
}

/**
 * Scaling by dragging a corner of the box from `from` to `to`: the opposite
 * corner stays; both axes scale alike unless `free`, and the box never turns
 * over or shrinks below a small size.
 */
export function resizeTransform(box: Edges, corner: Corner, from: Vec2, to: Vec2, free: boolean): SelectionTransform {
  const anchor = cornerPoint(box, opposite(corner));
  const grab = cornerPoint(box, corner);
  const w = grab.x - anchor.x;
  const h = grab.y - anchor.y;
  const nx = grab.x + (to.x - from.x) - anchor.x;
  const ny = grab.y + (to.y - from.y) - anchor.y;
  const floorX = Math.abs(w) > 0 ? MIN_SPAN / Math.abs(w) : 1;
  const floorY = Math.abs(h) > 0 ? MIN_SPAN / Math.abs(h) : 1;
  let sx = w !== 0 ? Math.max(floorX, nx / w) : 1;
  let sy = h !== 0 ? Math.max(floorY, ny / h) : 1;
  if (!free) {
    // The larger relative change leads, so the corner follows the pointer on one axis.
    const s = Math.max(Math.max(floorX, floorY), Math.abs(sx - 1) >= Math.abs(sy - 1) ? sx : sy);
    sx = s;
    sy = s;
  }
  return { originX: anchor.x, originY: anchor.y, scaleX: sx, scaleY: sy, dx: 0, dy: 0 };
}

export function transformPoint(t: SelectionTransform, x: number, y: number): Vec2 {
  return { x: t.originX + (x - t.originX) * t.scaleX + t.dx, y: t.originY + (y - t.originY) * t.scaleY + t.dy };
}

export function transformEdges(t: SelectionTransform, e: Edges): Edges {
  const a = transformPoint(t, e.left, e.top);
  const b = transformPoint(t, e.right, e.bottom);
  return { left: Math.min(a.x, b.x), top: Math.min(a.y, b.y), right: Math.max(a.x, b.x), bottom: Math.max(a.y, b.y) };
}

export function isIdentity(t: SelectionTransform): boolean {
  return t.scaleX === 1 && t.scaleY === 1 && t.dx === 0 && t.dy === 0;
}

function clampWidth(w: number): number {
  return Math.min(MAX_STROKE_WIDTH, Math.max(MIN_STROKE_WIDTH, w));
}

/** A changed copy of a stroke: a new id and the given time, so sync sees it as new and the original as deleted. */
function copyOf(stroke: Stroke, changes: Partial<Stroke>, at: number, pageId = stroke.pageId): Stroke {
  return { ...stroke, ...changes, id: newId("stroke"), pageId, createdAt: at };
}

/** New strokes for the selected ones moved and scaled; widths scale with the geometric mean of the two axes. */
export function transformStrokes(strokes: readonly Stroke[], t: SelectionTransform, at: number, pageId?: string): Stroke[] {
  const widthScale = Math.sqrt(Math.abs(t.scaleX * t.scaleY));
  return strokes.map((s) =>
    copyOf(
      s,
      {
        points: s.points.map((p) => ({ ...transformPoint(t, p.x, p.y), p: p.p })),
        width: widthScale === 1 ? s.width : clampWidth(s.width * widthScale),
      },
      at,
      pageId,
    ),
  );
}

export type Restyle = { kind: "color"; color: string } | { kind: "width"; width: number };

/**
 * The drawn width as the toolbar states it becomes the stored one: a
 * highlighter stores a sixth of its band.
 */
export function restyled(stroke: Stroke, change: Restyle): Partial<Stroke> {
  if (change.kind === "color") return { color: change.color };
  return { width: clampWidth(stroke.tool === "highlighter" ? change.width / HIGHLIGHTER_FACTOR : change.width) };
}

export function restyleStrokes(strokes: readonly Stroke[], change: Restyle, at: number): Stroke[] {
  return strokes.map((s) => copyOf(s, restyled(s, change), at));
}

/**
 * Where copied strokes land on a page `pageHeight` page widths tall: at their
 * own place, or centred on `at`, moved back inside the page as far as they fit.
 */
export function placeTransform(box: Edges, pageHeight: number, at?: Vec2): SelectionTransform {
  let dx = at ? at.x - (box.left + box.right) / 2 : 0;
  let dy = at ? at.y - (box.top + box.bottom) / 2 : 0;
  dx += inside(box.left + dx, box.right + dx, 1);
  dy += inside(box.top + dy, box.bottom + dy, pageHeight);
  return moveTransform(dx, dy);
}

// The shift that brings [lo, hi] inside [0, limit]; a span wider than the page keeps its start at 0.
function inside(lo: number, hi: number, limit: number): number {
  if (lo < 0) return -lo;
  if (hi > limit) return Math.max(limit - hi, -lo);
  return 0;
}
