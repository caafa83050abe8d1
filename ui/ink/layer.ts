// A canvas of committed strokes that remembers what it shows, so a new stroke
// list is brought up to date by touching only what changed: strokes appended
// at the end are painted on top, and strokes taken out or put back are
// repainted inside their box alone. The pixels are those of a full repaint,
// which on a page full of ink costs far more than the few strokes that changed.

import type { Stroke } from "../store";
import { PAGE_SCALE } from "./geometry";
import { committedOutline, paintCommittedStrokes, paintStrokes, sizeCanvas, type CommittedOutline } from "./paint";

/** Device pixels added around a stroke's polygon box for its anti-aliased edge. */
const EDGE_MARGIN = 2;
/** A changed box larger than this share of the canvas is repainted whole. */
const FULL_SHARE = 0.5;
/** The scratch canvas is let go after this long without use, in ms. */
export const SCRATCH_IDLE = 2000;
/**
 * Below this many strokes a full repaint costs less than making the scratch
 * canvas (about 6 ms at 1600 × 2262, as much as a full repaint of some 400 strokes).
 */
const SCRATCH_WORTH = 300;

interface Shown {
  stroke: Stroke;
  outline: CommittedOutline;
  color: string;
}

/** A box in whole device pixels, right and bottom exclusive. */
interface PixelBox {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

export class StrokeLayer {
  private canvas: HTMLCanvasElement | null = null;
  private geometry = "";
  private shown: Shown[] = [];

  /** Makes the canvas show the strokes in list order, with the pixels `paintStrokes` gives. */
  paint(
    canvas: HTMLCanvasElement,
    strokes: readonly Stroke[],
    width: number,
    height: number,
    resolution: number,
    ctx: CanvasRenderingContext2D | null = canvas.getContext("2d"),
  ): void {
    const geometry = `${width} ${height} ${resolution}`;
    const resized = sizeCanvas(canvas, width, height, resolution);
    if (!ctx) return;
    if (resized || canvas !== this.canvas || geometry !== this.geometry || !this.update(ctx, strokes, width, resolution)) {
      paintStrokes(canvas, strokes, width, height, resolution, ctx);
    }
    this.canvas = canvas;
    this.geometry = geometry;
    this.shown = strokes.map((stroke) => ({ stroke, outline: committedOutline(stroke), color: stroke.color }));
  }

  /** Forgets what the canvas shows, so the next paint is a full one. */
  reset(): void {
    this.canvas = null;
    this.shown = [];
  }

  /** Paints only what changed; false when a full repaint is needed instead. */
  private update(ctx: CanvasRenderingContext2D, strokes: readonly Stroke[], width: number, resolution: number): boolean {
    const shown = this.shown;
    const index = new Map<Stroke, number>();
    for (let i = 0; i < shown.length; i++) {
      const s = shown[i];
      // A record changed in place counts as taken out and put back.
      if (committedOutline(s.stroke) === s.outline && s.stroke.color === s.color) index.set(s.stroke, i);
    }
    const scale = (width / PAGE_SCALE) * resolution;
    const kept = new Uint8Array(shown.length);
    let box: PixelBox | null = null;
    let last = -1;
    let appendedFrom = -1;
    let inserted = false;
    for (let i = 0; i < strokes.length; i++) {
      const at = index.get(strokes[i]);
      if (at === undefined) {
        box = grow(box, pixelBox(committedOutline(strokes[i]), scale));
        if (appendedFrom < 0) appendedFrom = i;
        continue;
      }
      // The strokes both lists hold must keep their order, or every pixel may change.
      if (at <= last) return false;
      last = at;
      kept[at] = 1;
      if (appendedFrom >= 0) inserted = true;
      appendedFrom = -1;
    }
    let removed = false;
    for (let i = 0; i < shown.length; i++) {
      if (!kept[i]) {
        removed = true;
        box = grow(box, pixelBox(shown[i].outline, scale));
      }
    }
    if (!removed && !inserted) {
      // Only new strokes after all the old ones: they go on top of what is there.
      if (appendedFrom >= 0) {
        ctx.setTransform(resolution, 0, 0, resolution, 0, 0);
        paintCommittedStrokes(ctx, strokes.slice(appendedFrom), width / PAGE_SCALE);
      }
      return true;
    }
    const canvas = ctx.canvas;
    const area = box && clamp(box, canvas.width, canvas.height);
    if (!area) return true;
    if ((area.x1 - area.x0) * (area.y1 - area.y0) > FULL_SHARE * canvas.width * canvas.height) return false;
    if (strokes.length < SCRATCH_WORTH && !scratchReady(canvas)) return false;
    return repaintBox(ctx, strokes, area, scale, resolution, width / PAGE_SCALE);
  }
}

// A clip on the layer itself would cut the curves of strokes crossing its edge
// into other pieces and so change their anti-aliasing. Instead the strokes that
// reach the box are painted whole on a scratch canvas of the layer's size, with
// the layer's transform, so each is rasterised exactly as in a full repaint,
// and the box is copied over. One scratch canvas serves every layer.
interface Scratch {
  canvas: HTMLCanvasElement;
  ctx: CanvasRenderingContext2D;
  /** Where the last use left ink, cleared at the next use rather than while the layer may still be reading it. */
  inked: PixelBox | null;
  timer: ReturnType<typeof setTimeout> | null;
}
let scratch: Scratch | null = null;

function scratchReady(like: HTMLCanvasElement): boolean {
  return scratch !== null && scratch.canvas.width === like.width && scratch.canvas.height === like.height;
}

function scratchCanvas(like: HTMLCanvasElement): Scratch | null {
  if (!scratch) {
    const canvas = like.ownerDocument.createElement("canvas");
    const ctx = canvas.getContext("2d");
    if (!ctx) return null;
    scratch = { canvas, ctx, inked: null, timer: null };
  }
  const s = scratch;
  if (s.canvas.width !== like.width || s.canvas.height !== like.height) {
    s.canvas.width = like.width;
    s.canvas.height = like.height;
    s.inked = null;
  }
  if (s.timer !== null) clearTimeout(s.timer);
  s.timer = setTimeout(() => {
    s.canvas.width = 0;
    s.canvas.height = 0;
    if (scratch === s) scratch = null;
  }, SCRATCH_IDLE);
  return s;
}

function repaintBox(
  ctx: CanvasRenderingContext2D,
  strokes: readonly Stroke[],
  area: PixelBox,
  scale: number,
  resolution: number,
  pixelsPerUnit: number,
): boolean {
  const s = scratchCanvas(ctx.canvas);
  if (!s) return false;
  const sctx = s.ctx;
  sctx.setTransform(1, 0, 0, 1, 0, 0);
  if (s.inked) sctx.clearRect(s.inked.x0, s.inked.y0, s.inked.x1 - s.inked.x0, s.inked.y1 - s.inked.y0);
  const reaching: Stroke[] = [];
  let inked: PixelBox | null = null;
  for (const stroke of strokes) {
    const b = pixelBox(committedOutline(stroke), scale);
    if (b && b.x0 < area.x1 && b.x1 > area.x0 && b.y0 < area.y1 && b.y1 > area.y0) {
      reaching.push(stroke);
      inked = grow(inked, b);
    }
  }
  s.inked = inked && clamp(inked, s.canvas.width, s.canvas.height);
  sctx.setTransform(resolution, 0, 0, resolution, 0, 0);
  paintCommittedStrokes(sctx, reaching, pixelsPerUnit);
  const w = area.x1 - area.x0;
  const h = area.y1 - area.y0;
  ctx.save();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.globalAlpha = 1;
  ctx.globalCompositeOperation = "source-over";
  ctx.imageSmoothingEnabled = false;
  ctx.clearRect(area.x0, area.y0, w, h);
  ctx.drawImage(s.canvas, area.x0, area.y0, w, h, area.x0, area.y0, w, h);
  ctx.restore();
  return true;
}

function pixelBox(outline: CommittedOutline, scale: number): PixelBox | null {
  const b = outline.bounds;
  if (!b) return null;
  return {
    x0: Math.floor(b.left * scale) - EDGE_MARGIN,
    y0: Math.floor(b.top * scale) - EDGE_MARGIN,
    x1: Math.ceil(b.right * scale) + EDGE_MARGIN,
    y1: Math.ceil(b.bottom * scale) + EDGE_MARGIN,
  };
}

function grow(box: PixelBox | null, b: PixelBox | null): PixelBox | null {
  if (!b) return box;
  if (!box) return b;
  return { x0: Math.min(box.x0, b.x0), y0: Math.min(box.y0, b.y0), x1: Math.max(box.x1, b.x1), y1: Math.max(box.y1, b.y1) };
}

/** The part of the box on a canvas of that size, or null when none is. */
function clamp(box: PixelBox, width: number, height: number): PixelBox | null {
  const x0 = Math.max(0, box.x0);
  const y0 = Math.max(0, box.y0);
  const x1 = Math.min(width, box.x1);
  const y1 = Math.min(height, box.y1);
  return x1 > x0 && y1 > y0 ? { x0, y0, x1, y1 } : null;
}
