// Gesture recognition on the reading area: pan, pinch, swipe, edge taps and
// double tap, as a state machine fed with pointer events. It returns what
// should happen; the screen applies it.

import { clampZoom, isZoomed } from "./zoom";
import type { Point } from "./layout";

export const PAN_THRESHOLD = 3;
export const MOVE_THRESHOLD = 12;
export const SWIPE_MIN_X = 60;
export const SWIPE_MAX_Y = 80;
export const TAP_MAX = 10;
export const DOUBLE_TAP_MS = 320;
export const EDGE_ZONE = 0.16;
const RIGHT_EDGE_ZONE = 0.84;

/** What the screen knows at the time of an event. */
export interface GestureContext {
  zoom: number;
  pan: Point;
  /** Hand mode, or zoomed. */
  pannable: boolean;
  editMode: boolean;
  /** Left edge and width of the reading area in client coordinates. */
  areaLeft: number;
  areaWidth: number;
  now: number;
}

export type GestureEffect =
  | { kind: "dragging"; on: boolean }
  | { kind: "pan"; pan: Point }
  | { kind: "pinch"; zoom: number; pan: Point }
  | { kind: "step"; direction: 1 | -1 }
  | { kind: "reset" }
  | { kind: "zoom"; zoom: number };

function distance(a: Point, b: Point): number {
  return Math.hypot(a.x - b.x, a.y - b.y);
}

function midpoint(a: Point, b: Point): Point {
  return { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
}

export class GestureRecognizer {
  private readonly pointers = new Map<number, Point>();
  private start: Point = { x: 0, y: 0 };
  private startPan: Point = { x: 0, y: 0 };
  private startDistance = 0;
  private startZoom = 1;
  private startMid: Point = { x: 0, y: 0 };
  private moved = false;
  private lastTap: number | null = null;

  get trackedCount(): number {
    return this.pointers.size;
  }

  /** Forget every pointer and the moved flag (edit mode switched). */
  clear(): void {
    this.pointers.clear();
    this.moved = false;
  }

  down(id: number, at: Point, ctx: GestureContext): GestureEffect[] {
    this.pointers.set(id, at);
    if (this.pointers.size === 1) {
      this.start = at;
      this.startPan = ctx.pan;
      this.moved = false;
      return ctx.pannable ? [{ kind: "dragging", on: true }] : [];
    }
    if (this.pointers.size === 2) {
      const [a, b] = [...this.pointers.values()] as [Point, Point];
      this.startDistance = distance(a, b);
      this.startZoom = ctx.zoom;
      this.startMid = midpoint(a, b);
      this.startPan = ctx.pan;
      return [{ kind: "dragging", on: true }];
    }
    return [];
  }

  move(id: number, at: Point, ctx: GestureContext): GestureEffect[] {
    if (!this.pointers.has(id)) return [];
    this.pointers.set(id, at);
    if (this.pointers.size === 2) {
      const [a, b] = [...this.pointers.values()] as [Point, Point];
      const zoom = this.startDistance > 0 ? clampZoom((distance(a, b) / this.startDistance) * this.startZoom) : ctx.zoom;
      const mid = midpoint(a, b);
      this.moved = true;
      return [
        { kind: "pinch", zoom, pan: { x: this.startPan.x + mid.x - this.startMid.x, y: this.startPan.y + mid.y - this.startMid.y } },
      ];
    }
    const dx = at.x - this.start.x;
    const dy = at.y - this.start.y;
    if (ctx.pannable) {
      if (Math.abs(dx) > PAN_THRESHOLD || Math.abs(dy) > PAN_THRESHOLD) this.moved = true;
      return [{ kind: "pan", pan: { x: this.startPan.x + dx, y: this.startPan.y + dy } }];
    }
    if (Math.abs(dx) > MOVE_THRESHOLD || Math.abs(dy) > MOVE_THRESHOLD) this.moved = true;
    return [];
  }

  /** Release or cancel of a pointer, at its last position. */
  up(id: number, at: Point, ctx: GestureContext): GestureEffect[] {
    if (!this.pointers.has(id)) return [];
    const wasOnly = this.pointers.size === 1;
    this.pointers.delete(id);
    const effects: GestureEffect[] = this.pointers.size === 0 ? [{ kind: "dragging", on: false }] : [];
    if (!wasOnly) return effects;
    if (ctx.editMode) {
      this.moved = false;
      return effects;
    }
    const dx = at.x - this.start.x;
    const dy = at.y - this.start.y;
    if (this.moved && ctx.pannable) {
      this.moved = false;
    } else if (this.moved && Math.abs(dx) < SWIPE_MIN_X) {
      // A drag that went nowhere in particular.
    } else if (Math.abs(dx) > SWIPE_MIN_X && Math.abs(dy) < SWIPE_MAX_Y) {
      if (!isZoomed(ctx.zoom)) effects.push({ kind: "step", direction: dx < 0 ? 1 : -1 });
    } else if (Math.abs(dx) < TAP_MAX && Math.abs(dy) < TAP_MAX) {
      effects.push(...this.tap(at, ctx));
    }
    return effects;
  }

  private tap(at: Point, ctx: GestureContext): GestureEffect[] {
    if (this.lastTap !== null && ctx.now - this.lastTap < DOUBLE_TAP_MS) {
      this.lastTap = null;
      return [isZoomed(ctx.zoom) ? { kind: "reset" } : { kind: "zoom", zoom: 2 }];
    }
    this.lastTap = ctx.now;
    const r = ctx.areaWidth > 0 ? (at.x - ctx.areaLeft) / ctx.areaWidth : 0.5;
    if (r < EDGE_ZONE) return [{ kind: "step", direction: -1 }];
    if (r > RIGHT_EDGE_ZONE) return [{ kind: "step", direction: 1 }];
    return [];
  }
}
