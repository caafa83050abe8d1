// Where the pages of the reader go: which pages are visible, their sizes in
// the reading area, the page chip and the zoom step. No DOM here.

export interface Size {
  width: number;
  height: number;
}

export interface Point {
  x: number;
  y: number;
}

/** Gap between the two pages of a spread, CSS pixels. */
export const SPREAD_GAP = 8;
/** Left plus right margin of the reading area. */
export const SIDE_MARGINS = 32;
/** Top plus bottom margin of the reading area. */
export const VERTICAL_MARGINS = 16;

export const MIN_ZOOM = 1;
export const MAX_ZOOM = 4;

/** Pages side by side as this device's reader was told: two, one, or by the area's shape. */
export type SpreadChoice = "auto" | "one" | "two";

/** Two pages side by side when the reading area is wider than tall, unless the user chose otherwise. */
export function isWide(stage: Size, choice: SpreadChoice = "auto"): boolean {
  if (choice !== "auto") return choice === "two";
  return stage.width > stage.height;
}

export function clampIndex(index: number, count: number): number {
  const last = Math.max(0, count - 1);
  if (!Number.isFinite(index)) return 0;
  return Math.max(0, Math.min(last, Math.trunc(index)));
}

/** Indices of the pages shown: the current one, and the next one in a wide area. */
export function visibleIndices(index: number, count: number, wide: boolean): number[] {
  if (count <= 0 || index < 0 || index >= count) return [];
  return wide && index + 1 < count ? [index, index + 1] : [index];
}

/** Target of a step: spreads move two pages at a time and start at the current index. */
export function stepTarget(index: number, direction: 1 | -1, wide: boolean): number {
  return index + direction * (wide ? 2 : 1);
}

/** A page fitted into its slot by its ratio. */
export function fitPage(page: Size, slotWidth: number, availableHeight: number): Size {
  // Page records keep positive sizes; a damaged one is laid out as a square rather than as NaN.
  const ratio = page.width > 0 && page.height > 0 ? page.height / page.width : 1;
  let width = slotWidth;
  let height = width * ratio;
  if (height > availableHeight) {
    height = availableHeight;
    width = height / ratio;
  }
  return { width: Math.max(0, width), height: Math.max(0, height) };
}

/**
 * Sizes of the visible pages in order. Empty while the stage has no size or
 * there is no current page.
 */
export function layoutSpread(pages: readonly Size[], index: number, stage: Size, wide = isWide(stage)): Size[] {
  if (stage.width <= 0 || stage.height <= 0) return [];
  const shown = visibleIndices(index, pages.length, wide);
  if (shown.length === 0) return [];
  const availableWidth = stage.width - SIDE_MARGINS;
  const availableHeight = stage.height - VERTICAL_MARGINS;
  const slotWidth = wide ? (availableWidth - SPREAD_GAP) / 2 : availableWidth;
  return shown.map((i) => fitPage(pages[i]!, slotWidth, availableHeight));
}

/** Width and height of the spread at zoom 1. */
export function spreadSize(sizes: readonly Size[]): Size {
  if (sizes.length === 0) return { width: 0, height: 0 };
  const width = sizes.reduce((sum, s) => sum + s.width, 0) + SPREAD_GAP * (sizes.length - 1);
  const height = Math.max(...sizes.map((s) => s.height));
  return { width, height };
}

/** The spread has been pushed more than half its size away from the centre. */
export function needsRecentre(pan: Point, spread: Size, zoom: number): boolean {
  return Math.abs(pan.x) * 2 > spread.width * zoom || Math.abs(pan.y) * 2 > spread.height * zoom;
}

/** "3 – 4 / 10", "10 / 10", or "1 / 0" for a book without pages. */
export function pageChip(index: number, count: number, wide: boolean): string {
  const shown = visibleIndices(index, count, wide);
  const first = `${index + 1}`;
  const numbers = shown.length === 2 ? `${first} – ${index + 2}` : first;
  return `${numbers} / ${count}`;
}

/** The zoom rounded to halves, within 1 … 4: page canvases redraw at most per half step. */
export function zoomStep(zoom: number): number {
  return Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, Math.round(zoom * 2) / 2));
}
