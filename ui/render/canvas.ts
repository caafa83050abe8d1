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
