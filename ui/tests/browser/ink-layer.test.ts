import { describe, expect, it } from "vitest";
import { paintStroke, paintStrokes, StrokeLayer, PAGE_SCALE } from "../../ink";
import type { Stroke, StrokePoint } from "../../store";

// A 400 × 560 page at resolution 2.
const W = 400;
const H = 560;
const RES = 2;

function random(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

function stroke(id: string, points: StrokePoint[], fields: Partial<Stroke> = {}): Stroke {
  return { id, pageId: "p", tool: "pen", color: "#1F3A5F", width: 3, points, createdAt: 0, ...fields };
}

/**
 * Strokes piled on one another: pens of two colours and widths, highlighter
 * bands over and under them, taps, a stroke without points, and strokes
 * running off the page's edges.
 */
function pile(count: number, seed: number): Stroke[] {
  const rnd = random(seed);
  const out: Stroke[] = [];
  for (let i = 0; i < count; i++) {
    const x0 = -0.05 + rnd() * 1.1;
    const y0 = -0.05 + rnd() * 1.5;
    const len = 0.02 + rnd() * 0.3;
    const turn = (rnd() - 0.5) * 8;
    const angle = rnd() * Math.PI * 2;
    const n = i % 13 === 5 ? 1 : 3 + Math.floor(rnd() * 30);
    const points: StrokePoint[] = [];
    for (let k = 0; k < n; k++) {
      const t = n === 1 ? 0 : k / (n - 1);
      const a = angle + turn * t;
      points.push({ x: x0 + Math.cos(a) * len * t, y: y0 + Math.sin(a) * len * t, p: 0.2 + 0.8 * rnd() });
    }
    if (i % 17 === 8) points.length = 0;
    const highlighter = i % 5 === 2;
    out.push(
      stroke(`s${seed}-${i}`, points, {
        tool: highlighter ? "highlighter" : "pen",
        color: highlighter ? (i % 2 ? "#E0B33A" : "#5FB0D0") : i % 3 ? "#1F3A5F" : "#B03A2E",
        width: highlighter ? 2 + rnd() * 4 : 1 + rnd() * 8,
      }),
    );
  }
  return out;
}

function canvas(): HTMLCanvasElement {
  return document.createElement("canvas");
}

function pixels(c: HTMLCanvasElement): Uint8ClampedArray {
  return c.getContext("2d")!.getImageData(0, 0, c.width, c.height).data;
}

/** The largest channel difference between the two canvases. */
function maxDifference(a: HTMLCanvasElement, b: HTMLCanvasElement): number {
  expect([a.width, a.height]).toEqual([b.width, b.height]);
  const pa = pixels(a);
  const pb = pixels(b);
  let max = 0;
  for (let i = 0; i < pa.length; i++) {
    const d = Math.abs(pa[i] - pb[i]);
    if (d > max) max = d;
  }
  return max;
}

/** A canvas painted from scratch with the strokes. */
function fresh(strokes: readonly Stroke[], resolution = RES): HTMLCanvasElement {
  const c = canvas();
  paintStrokes(c, strokes, W, H, resolution);
  return c;
}

const inked = (c: HTMLCanvasElement) => pixels(c).some((v, i) => i % 4 === 3 && v > 0);

describe("painting a page of strokes", () => {
  it("gives the pixels of painting each stroke alone, in order", () => {
    const strokes = pile(160, 1);
    const byOne = canvas();
    byOne.width = W * RES;
    byOne.height = H * RES;
    const ctx = byOne.getContext("2d")!;
    ctx.setTransform(RES, 0, 0, RES, 0, 0);
    for (const s of strokes) paintStroke(ctx, s, W / PAGE_SCALE);
    const all = fresh(strokes);
    expect(inked(all)).toBe(true);
    expect(maxDifference(all, byOne)).toBe(0);
  });
});

describe("StrokeLayer", () => {
  it("matches a full repaint through appends, erasures, restores and changed records", () => {
    // Enough strokes that a partial repaint pays even before its scratch canvas exists.
    const base = pile(420, 2);
    const layer = new StrokeLayer();
    const c = canvas();
    const step = (strokes: readonly Stroke[]) => {
      layer.paint(c, strokes, W, H, RES);
      return maxDifference(c, fresh(strokes));
    };
    let list: Stroke[] = base.slice(0, 360);
    expect(step(list)).toBe(0);
    // Committed strokes, one and then several.
    list = [...list, base[360]];
    expect(step(list)).toBe(0);
    list = [...list, ...base.slice(361, 380)];
    expect(step(list)).toBe(0);
    // An eraser taking out strokes one at a time, under and over others, then all of them.
    const erased = [list[3], list[42], list[57], list[99], list[160], list[370]];
    for (let k = 1; k <= erased.length; k++) {
      const hidden = new Set(erased.slice(0, k));
      expect(step(list.filter((s) => !hidden.has(s)))).toBe(0);
    }
    // The erasing gesture abandoned: the strokes come back in their places.
    expect(step(list)).toBe(0);
    // Erased for good, then restored at the end of the list.
    const kept = list.filter((s) => !erased.includes(s));
    expect(step(kept)).toBe(0);
    list = [...kept, ...erased];
    expect(step(list)).toBe(0);
    // The same strokes in a new list: nothing to do, and nothing changes.
    expect(step([...list])).toBe(0);
    // Taken out and added in one change.
    list = [...list.slice(0, 20), ...list.slice(25), ...base.slice(380, 390)];
    expect(step(list)).toBe(0);
    // A record changed in place, against the rules, still shows as it now is.
    const moved = list[30];
    moved.points = moved.points.map((p) => ({ ...p, x: p.x + 0.05 }));
    moved.color = "#2E7D32";
    expect(step(list)).toBe(0);
    // A new order, and most of the page erased at once.
    list = [...list.slice(60), ...list.slice(0, 60)];
    expect(step(list)).toBe(0);
    list = list.slice(0, 15);
    expect(step(list)).toBe(0);
    expect(step([])).toBe(0);
    expect(inked(c)).toBe(false);
  });

  it("repaints whole after a new resolution or on another canvas", () => {
    const strokes = pile(80, 3);
    const layer = new StrokeLayer();
    const a = canvas();
    layer.paint(a, strokes, W, H, RES);
    layer.paint(a, strokes.slice(1), W, H, 1.5);
    expect(maxDifference(a, fresh(strokes.slice(1), 1.5))).toBe(0);
    const b = canvas();
    layer.paint(b, strokes.slice(2), W, H, 1.5);
    expect(maxDifference(b, fresh(strokes.slice(2), 1.5))).toBe(0);
    // A canvas cleared behind the layer's back is painted whole once the layer forgets it.
    b.getContext("2d")!.clearRect(0, 0, b.width, b.height);
    layer.reset();
    layer.paint(b, strokes.slice(3), W, H, 1.5);
    expect(maxDifference(b, fresh(strokes.slice(3), 1.5))).toBe(0);
  });
});
