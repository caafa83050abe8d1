import { describe, expect, it } from "vitest";
import { outlineForStroke, PAGE_SCALE } from "../ink";
import type { Stroke } from "../store";
import { INK_TOLERANCE_PT, PATH_GRID, inkContent, packInk, polygonPath, unpackInk } from "./inkPaths";

type Pt = { x: number; y: number };

// Points along a written path ("m", "l", "c", "h"), in page units.
function samples(path: string): Pt[][] {
  const rings: Pt[][] = [];
  let ring: Pt[] = [];
  let stack: number[] = [];
  for (const token of path.split(/\s+/)) {
    if (token === "m") {
      ring = [{ x: stack[0], y: stack[1] }];
      rings.push(ring);
    } else if (token === "l") ring.push({ x: stack[0], y: stack[1] });
    else if (token === "c") {
      const p = ring.at(-1)!;
      const [x1, y1, x2, y2, x3, y3] = stack;
      for (let k = 1; k <= 16; k++) {
        const t = k / 16;
        const u = 1 - t;
        ring.push({ x: u ** 3 * p.x + 3 * u * u * t * x1 + 3 * u * t * t * x2 + t ** 3 * x3, y: u ** 3 * p.y + 3 * u * u * t * y1 + 3 * u * t * t * y2 + t ** 3 * y3 });
      }
    } else if (token === "h") ring.push(ring[0]);
    if (/^-?\d/.test(token)) stack.push(Number(token) / PATH_GRID);
    else stack = [];
  }
  return rings;
}

function distanceToRing(p: Pt, ring: Pt[]): number {
  let best = Infinity;
  for (let i = 1; i < ring.length; i++) {
    const a = ring[i - 1];
    const b = ring[i];
    const dx = b.x - a.x;
    const dy = b.y - a.y;
    const t = Math.max(0, Math.min(1, ((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy || 1)));
    best = Math.min(best, Math.hypot(p.x - a.x - t * dx, p.y - a.y - t * dy));
  }
  return best;
}

const stroke = (points: Stroke["points"], width: number, tool: Stroke["tool"] = "pen"): Stroke => ({
  id: "s", pageId: "p", tool, color: "#000000", width, points, createdAt: 1,
});
const wave = Array.from({ length: 120 }, (_, k) => ({ x: 0.1 + k * 0.006, y: 0.3 + Math.sin(k / 7) * 0.03, p: 0.3 + 0.7 * Math.abs(Math.sin(k / 11)) }));
const straight = Array.from({ length: 60 }, (_, k) => ({ x: 0.1 + k * 0.01, y: 0.5, p: 0.5 }));
const hook = [...Array.from({ length: 30 }, (_, k) => ({ x: 0.2 + k * 0.005, y: 0.2, p: 0.6 })), ...Array.from({ length: 30 }, (_, k) => ({ x: 0.35 - k * 0.004, y: 0.2 + k * 0.004, p: 0.9 }))];
const dot = [{ x: 0.5, y: 0.5, p: 0.5 }];

describe("outline paths", () => {
  it.each([
    ["a wave of changing pressure", stroke(wave, 3)],
    ["a straight line", stroke(straight, 4)],
    ["a sharp hook", stroke(hook, 2)],
    ["a wide highlighter", stroke(wave, 18, "highlighter")],
    ["a dot", stroke(dot, 5)],
  ])("%s is written within 0.1 pt of the curve the canvas traces, and shorter", (_name, s) => {
    // An A4 page: 595 pt wide, so one page unit is 0.595 pt.
    const ptPerUnit = 595 / PAGE_SCALE;
    const tolerance = INK_TOLERANCE_PT / ptPerUnit;
    const polygon = outlineForStroke(s);
    const full = polygonPath(polygon);
    const lean = polygonPath(polygon, tolerance);
    const [a] = samples(full);
    const [b] = samples(lean);
    // A grid step (1/100 unit) of rounding on top of the tolerance.
    const limit = 0.1 / ptPerUnit;
    for (const p of a) expect(distanceToRing(p, b)).toBeLessThan(limit);
    for (const p of b) expect(distanceToRing(p, a)).toBeLessThan(limit);
    expect(lean.length).toBeLessThanOrEqual(full.length);
  });

  it("writes a straight stroke with a few lines instead of a curve per vertex", () => {
    const polygon = outlineForStroke(stroke(straight, 4));
    const lean = polygonPath(polygon, 0.08);
    expect(lean.length).toBeLessThan(polygonPath(polygon).length / 3);
  });
});

describe("ink packed for a worker", () => {
  it("writes the same content as the strokes themselves, bad points dropped alike", () => {
    const frames = [
      { left: 0, bottom: 0, right: 595, top: 842, rotation: 0 },
      { left: -20, bottom: 10, right: 1190, top: 842, rotation: 90 },
    ];
    const bad = stroke(hook, 2);
    bad.points = [...bad.points, { x: NaN, y: 0.3, p: 0.5 }, { x: 0.4, y: 0.3, p: undefined as unknown as number }, { x: -3, y: 9, p: 1 }];
    const strokes = [stroke(wave, 3), stroke(wave, 18, "highlighter"), stroke(dot, 5), bad, stroke([], 2)];
    for (const frame of frames) {
      expect(inkContent(unpackInk(structuredClone(packInk(strokes))), frame, "H")).toEqual(inkContent(strokes, frame, "H"));
    }
  });
});
