import type { DrawTarget } from "./types";
import { canvasContext, sizeCanvas } from "./canvas";

export const ruledColor = "#ded3c0";
export const gridColor = "#e4dac8";
export const dotColor = "#d6cab6";

const ruledTop = 26;
const ruledLinesPerPage = 33;
const gridStep = 28;
const dotStep = 24;
export const dotRadius = 0.9;

// A 1-pixel line centred on a half pixel covers exactly one pixel row.
export function crisp(coordinate: number): number {
  return Math.round(coordinate) + 0.5;
}

/** Rows of the ruled pattern, before crisp placement: spacing follows the height. */
export function ruledLineYs(height: number): number[] {
  const ys: number[] = [];
  const step = height / ruledLinesPerPage;
  if (!(step > 0)) return ys;
  for (let y = ruledTop; y < height; y += step) ys.push(y);
  return ys;
}

function steps(step: number, limit: number): number[] {
  const out: number[] = [];
  for (let v = step; v < limit; v += step) out.push(v);
  return out;
}

export function gridLines(width: number, height: number): { xs: number[]; ys: number[] } {
  return { xs: steps(gridStep, width), ys: steps(gridStep, height) };
}

export function dotPositions(width: number, height: number): { xs: number[]; ys: number[] } {
  return { xs: steps(dotStep, width), ys: steps(dotStep, height) };
}

export function paintPattern(ctx: CanvasRenderingContext2D, pattern: string, width: number, height: number): void {
  ctx.save();
  ctx.lineWidth = 1;
  if (pattern === "ruled") {
    ctx.strokeStyle = ruledColor;
    ctx.beginPath();
    for (const y of ruledLineYs(height)) {
      ctx.moveTo(0, crisp(y));
      ctx.lineTo(width, crisp(y));
    }
    ctx.stroke();
  } else if (pattern === "grid") {
    const { xs, ys } = gridLines(width, height);
    ctx.strokeStyle = gridColor;
    ctx.beginPath();
    for (const x of xs) {
      ctx.moveTo(crisp(x), 0);
      ctx.lineTo(crisp(x), height);
    }
    for (const y of ys) {
      ctx.moveTo(0, crisp(y));
      ctx.lineTo(width, crisp(y));
    }
    ctx.stroke();
  } else if (pattern !== "plain") {
    // Unknown patterns (from a newer client or the NAS) still show paper texture.
    const { xs, ys } = dotPositions(width, height);
    ctx.fillStyle = dotColor;
    for (const y of ys) {
      for (const x of xs) {
        ctx.beginPath();
        ctx.arc(x, y, dotRadius, 0, Math.PI * 2);
        ctx.fill();
      }
    }
  }
  ctx.restore();
}

export function drawBlank(pattern: string, target: DrawTarget): void {
  const { canvas, width, height, dpr } = target;
  sizeCanvas(canvas, width, height, dpr);
  const ctx = canvasContext(canvas, "canvas context 不可用");
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, width, height);
  paintPattern(ctx, pattern, width, height);
}
