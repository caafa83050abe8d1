// Ink for the browser benchmarks: deterministic pages of handwriting, and the
// timing helpers they share.
import type { Stroke, StrokePoint } from "../ui/store";

export const RUNS = 7;
// A page of 800 × 1131 CSS pixels drawn at resolution 2.
export const PAGE_W = 800;
export const PAGE_H = 1131;
export const RESOLUTION = 2;

// A deterministic pseudo-random source, so every run draws the same ink.
export function random(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

export const CAPTURE_SPACING = 0.00002;

/**
 * Points as the canvas records them: a finely sampled path kept only where a
 * point lies at least the capture spacing (about 4.5 units) from the last one.
 */
export function captured(path: (t: number) => { x: number; y: number; p: number }, steps: number, maxPoints = Infinity): StrokePoint[] {
  const points: StrokePoint[] = [];
  for (let i = 0; i <= steps && points.length < maxPoints; i++) {
    const q = path(i / steps);
    const last = points[points.length - 1];
    if (last) {
      const dx = q.x - last.x;
      const dy = q.y - last.y;
      if (dx * dx + dy * dy < CAPTURE_SPACING) continue;
    }
    points.push({ x: q.x, y: q.y, p: q.p });
  }
  return points;
}

/** A long cursive scribble of `count` captured points: loops of about 12 units advancing along lines of the page. */
export function scribble(count: number, rnd: () => number): StrokePoint[] {
  const wobble = rnd() * 10;
  const path = (t: number) => {
    const a = t * count * 0.45; // about 0.45 rad per captured point
    const run = a * 0.006; // page widths advanced along the writing line
    const line = Math.floor(run / 0.85);
    const along = run - line * 0.85;
    return {
      x: 0.06 + along + Math.cos(a) * 0.012,
      y: 0.08 + line * 0.05 + Math.sin(a * 1.3 + wobble) * 0.012 + Math.sin(a * 0.07) * 0.004,
      p: 0.35 + 0.4 * Math.abs(Math.sin(a / 9)),
    };
  };
  return captured(path, count * 40, count);
}

export function penStroke(id: string, points: StrokePoint[], fields: Partial<Stroke> = {}): Stroke {
  return { id, pageId: "bench", tool: "pen", color: "#1F3A5F", width: 2.5, points, createdAt: 0, ...fields };
}

/**
 * A densely written page: 1,000 strokes of handwriting, characters of about 30
 * units in lines across the page, each stroke a short hook or sweep of 10 to 60
 * units; every tenth stroke is a highlighter band of 100 to 300 units.
 */
export function pageOfStrokes(count: number): Stroke[] {
  const rnd = random(7);
  const strokes: Stroke[] = [];
  for (let i = 0; i < count; i++) {
    const char = Math.floor(i / 8);
    const cx = 0.06 + (char % 26) * 0.034;
    const cy = 0.08 + Math.floor(char / 26) * 0.05;
    if (i % 10 === 9) {
      const length = (100 + rnd() * 200) / 1000;
      const x0 = Math.min(0.9 - length, cx);
      const path = (t: number) => ({ x: x0 + t * length, y: cy + 0.01 + Math.sin(t * 3) * 0.002, p: 0.5 });
      strokes.push(penStroke(`s${i}`, captured(path, 2000), { tool: "highlighter", color: "#E0B33A", width: 4 }));
      continue;
    }
    const length = (10 + rnd() * 50) / 1000;
    const angle = rnd() * Math.PI * 2;
    const bend = (rnd() - 0.5) * 3;
    const x0 = cx + (rnd() - 0.5) * 0.02;
    const y0 = cy + (rnd() - 0.5) * 0.02;
    const path = (t: number) => {
      const a = angle + bend * t;
      return { x: x0 + Math.cos(a) * length * t, y: y0 + Math.sin(a) * length * t, p: 0.3 + 0.5 * Math.sin(Math.PI * t) };
    };
    strokes.push(penStroke(`s${i}`, captured(path, 400)));
  }
  return strokes;
}

export function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

/** Mean time per call of fn over enough calls to last about `budget` ms. */
export function perCall(fn: () => void, budget = 250): number {
  let n = 0;
  const t0 = performance.now();
  let t = t0;
  while (t - t0 < budget) {
    for (let i = 0; i < 20; i++) fn();
    n += 20;
    t = performance.now();
  }
  return (t - t0) / n;
}

export function makeCanvas(): HTMLCanvasElement {
  const canvas = document.createElement("canvas");
  canvas.style.cssText = "position: absolute; left: 0; top: 0";
  document.body.append(canvas);
  return canvas;
}

// getImageData of one pixel makes the canvas raster its recorded drawing, so
// the figure includes the fill itself and not only the recording of commands.
export function flush(ctx: CanvasRenderingContext2D) {
  ctx.getImageData(0, 0, 1, 1);
}

export const us = (v: number) => `${(v * 1000).toFixed(1)} µs`;
export const ms = (v: number) => `${v.toFixed(2)} ms`;
export const runs = (values: number[], unit: (v: number) => string) => values.map(unit).join("  ");
