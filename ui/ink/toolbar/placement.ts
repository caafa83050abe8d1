// Where the toolbar, its popovers and the stored place go. Pure geometry plus
// the two per-device preferences; the components only measure and apply.

export type Orientation = "h" | "v";

export interface Point {
  x: number;
  y: number;
}

/** Boxes in the coordinates of the bar's positioning parent. */
import type { Rect } from "../geometry";
export type { Rect };

export interface Size {
  width: number;
  height: number;
}

/** A plain client rectangle (what getBoundingClientRect gives). */
export interface ClientRect {
  left: number;
  top: number;
  right: number;
  bottom: number;
  width: number;
  height: number;
}

export const BAR_MARGIN = 10;
export const BAR_BOTTOM_GAP = 18;
export const BAR_RIGHT_GAP = 14;
export const POPOVER_GAP = 10;
export const WINDOW_MARGIN = 8;

export const TOOLBAR_POS_KEY = "pennark.toolbar.pos";
export const TOOLBAR_ORIENT_KEY = "pennark.toolbar.orient";

export function clampBarPosition(p: Point, area: Rect, bar: Size): Point {
  const minX = area.left + BAR_MARGIN;
  const minY = area.top + BAR_MARGIN;
  const maxX = Math.max(minX, area.left + area.width - bar.width - BAR_MARGIN);
  const maxY = Math.max(minY, area.top + area.height - bar.height - BAR_MARGIN);
  return { x: Math.min(maxX, Math.max(minX, p.x)), y: Math.min(maxY, Math.max(minY, p.y)) };
}

export function defaultBarPosition(orientation: Orientation, area: Rect, bar: Size): Point {
  if (orientation === "h") {
    return {
      x: Math.max(area.left + BAR_MARGIN, area.left + (area.width - bar.width) / 2),
      y: Math.max(area.top + BAR_MARGIN, area.top + area.height - bar.height - BAR_BOTTOM_GAP),
    };
  }
  return {
    x: Math.max(area.left + BAR_MARGIN, area.left + area.width - bar.width - BAR_RIGHT_GAP),
    y: Math.max(area.top + BAR_MARGIN, area.top + (area.height - bar.height) / 2),
  };
}

function clamp(value: number, min: number, max: number): number {
  // When the window is smaller than the box, the near edge wins.
  return Math.max(min, Math.min(max, value));
}

/**
 * A popover opens above a horizontal bar (below when there is no room) and to
 * the left of a vertical one (right when there is no room), centred on its button.
 */
export function placePopover(
  orientation: Orientation,
  bar: ClientRect,
  button: ClientRect,
  pop: Size,
  win: Size,
): { left: number; top: number } {
  if (orientation === "h") {
    const above = bar.top - pop.height - POPOVER_GAP;
    const top = above >= WINDOW_MARGIN ? above : Math.min(bar.bottom + POPOVER_GAP, win.height - pop.height - WINDOW_MARGIN);
    const left = clamp(button.left + button.width / 2 - pop.width / 2, WINDOW_MARGIN, win.width - pop.width - WINDOW_MARGIN);
    return { left, top };
  }
  const before = bar.left - pop.width - POPOVER_GAP;
  const left = before >= WINDOW_MARGIN ? before : Math.min(bar.right + POPOVER_GAP, win.width - pop.width - WINDOW_MARGIN);
  const top = clamp(button.top + button.height / 2 - pop.height / 2, WINDOW_MARGIN, win.height - pop.height - WINDOW_MARGIN);
  return { left, top };
}

function storage(): Storage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

export function loadOrientation(): Orientation {
  try {
    return storage()?.getItem(TOOLBAR_ORIENT_KEY) === "v" ? "v" : "h";
  } catch {
    return "h";
  }
}

export function saveOrientation(orientation: Orientation): void {
  try {
    storage()?.setItem(TOOLBAR_ORIENT_KEY, orientation);
  } catch {
    // Not remembered, nothing more.
  }
}

export function loadBarPosition(): Point | null {
  try {
    const text = storage()?.getItem(TOOLBAR_POS_KEY);
    if (!text) return null;
    const value: unknown = JSON.parse(text);
    if (typeof value !== "object" || value === null) return null;
    const { x, y } = value as { x?: unknown; y?: unknown };
    return typeof x === "number" && typeof y === "number" && Number.isFinite(x) && Number.isFinite(y) ? { x, y } : null;
  } catch {
    return null;
  }
}

export function saveBarPosition(p: Point): void {
  try {
    storage()?.setItem(TOOLBAR_POS_KEY, JSON.stringify({ x: p.x, y: p.y }));
  } catch {
    // Not remembered, nothing more.
  }
}
