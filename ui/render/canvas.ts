/** Sizes a canvas for a page shown at width × height CSS pixels; never below 1 × 1. */
export function sizeCanvas(canvas: HTMLCanvasElement, width: number, height: number, dpr: number): void {
  canvas.width = Math.max(1, Math.round(width * dpr) || 0);
  canvas.height = Math.max(1, Math.round(height * dpr) || 0);
}

export function canvasContext(canvas: HTMLCanvasElement, failure: string): CanvasRenderingContext2D {
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error(failure);
  return ctx;
}

// A page picture is large (8.8 MB for a page 1306 px wide at density 1) and a
// new canvas allocates and clears its pixels on the first draw: drawing a text
// page into a canvas that already has its size takes half the time. The page
// views hand back the canvases they stop showing; a few are kept for the next
// draws (at most KEPT_CANVASES and KEPT_BYTES of pixels), and freed when no
// draw has wanted one for a while.
export const KEPT_CANVASES = 4;
export const KEPT_BYTES = 128 * 1024 * 1024;
export const KEEP_CANVASES_MS = 20_000;

const kept: HTMLCanvasElement[] = [];
let freeTimer: ReturnType<typeof setTimeout> | null = null;

function free(canvas: HTMLCanvasElement): void {
  // Zero size lets the web view drop the pixels before the element is collected.
  canvas.width = 0;
  canvas.height = 0;
}

/** Frees the kept canvases now. */
export function freeKeptCanvases(): void {
  if (freeTimer !== null) clearTimeout(freeTimer);
  freeTimer = null;
  for (const canvas of kept.splice(0)) free(canvas);
}

/** A canvas to draw a page into: a kept one, preferably `pixelWidth` wide, or a new one. */
export function takeCanvas(pixelWidth?: number): HTMLCanvasElement {
  let index = kept.length - 1;
  if (pixelWidth !== undefined) {
    const same = kept.findLastIndex((c) => c.width === pixelWidth);
    if (same >= 0) index = same;
  }
  return index >= 0 ? kept.splice(index, 1)[0]! : document.createElement("canvas");
}

/** Hands back a canvas that is no longer shown (nor drawn into), for a later draw. */
export function recycleCanvas(canvas: HTMLCanvasElement): void {
  if (kept.includes(canvas) || canvas.isConnected) return;
  kept.push(canvas);
  const bytes = () => kept.reduce((sum, c) => sum + c.width * c.height * 4, 0);
  while (kept.length > KEPT_CANVASES || (kept.length > 0 && bytes() > KEPT_BYTES)) free(kept.shift()!);
  if (freeTimer !== null) clearTimeout(freeTimer);
  freeTimer = setTimeout(freeKeptCanvases, KEEP_CANVASES_MS);
}
