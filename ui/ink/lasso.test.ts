import { describe, expect, it } from "vitest";
import type { Stroke } from "../store";
import {
  Lasso,
  handleAt,
  placeTransform,
  resizeTransform,
  restyleStrokes,
  selectionEdges,
  strokesInLasso,
  transformStrokes,
  type Vec2,
} from "./lasso";

function stroke(id: string, points: [number, number][], fields: Partial<Stroke> = {}): Stroke {
  return { id, pageId: "p", tool: "pen", color: "#1F3A5F", width: 2, points: points.map(([x, y]) => ({ x, y, p: 0.5 })), createdAt: 1, ...fields };
}

const square: Vec2[] = [
  { x: 0.1, y: 0.1 },
  { x: 0.5, y: 0.1 },
  { x: 0.5, y: 0.5 },
  { x: 0.1, y: 0.5 },
];
// A U: the notch between its arms, x 0.2 … 0.4 above y 0.4, is outside.
const cup: Vec2[] = [
  { x: 0.1, y: 0.1 },
  { x: 0.2, y: 0.1 },
  { x: 0.2, y: 0.4 },
  { x: 0.4, y: 0.4 },
  { x: 0.4, y: 0.1 },
  { x: 0.5, y: 0.1 },
  { x: 0.5, y: 0.5 },
  { x: 0.1, y: 0.5 },
];

describe("lasso", () => {
  it.each<[string, Vec2[], [number, number][], boolean]>([
    ["all points inside", square, [[0.2, 0.2], [0.3, 0.3]], true],
    ["three of five inside", square, [[0.2, 0.2], [0.3, 0.2], [0.4, 0.2], [0.6, 0.2], [0.7, 0.2]], true],
    ["two of five inside", square, [[0.2, 0.2], [0.3, 0.2], [0.6, 0.2], [0.7, 0.2], [0.8, 0.2]], false],
    ["exactly half inside", square, [[0.2, 0.2], [0.3, 0.2], [0.6, 0.2], [0.7, 0.2]], false],
    ["crossing the box but outside", square, [[0.05, 0.3], [0.05, 0.05], [0.3, 0.05]], false],
    ["in the notch of a concave lasso", cup, [[0.25, 0.2], [0.35, 0.2], [0.3, 0.3]], false],
    ["in the arm of a concave lasso", cup, [[0.12, 0.2], [0.15, 0.3], [0.18, 0.45]], true],
  ])("%s", (_name, path, points, picked) => {
    expect(strokesInLasso([stroke("s", points)], path)).toEqual(picked ? ["s"] : []);
  });

  it("keeps page order and agrees with a plain even-odd test on a many-edged lasso", () => {
    const star: Vec2[] = Array.from({ length: 400 }, (_, i) => {
      const a = (i / 400) * Math.PI * 2;
      const r = i % 2 === 0 ? 0.4 : 0.25;
      return { x: 0.5 + r * Math.cos(a), y: 0.5 + r * Math.sin(a) };
    });
    const lasso = new Lasso(star);
    const plain = (x: number, y: number) => {
      let inside = false;
      for (let i = 0, j = star.length - 1; i < star.length; j = i++) {
        const a = star[i]!;
        const b = star[j]!;
        if (a.y > y !== b.y > y && x < ((b.x - a.x) * (y - a.y)) / (b.y - a.y) + a.x) inside = !inside;
      }
      return inside;
    };
    for (let k = 0; k < 2000; k++) {
      const x = (k * 0.618) % 1;
      const y = (k * 0.414) % 1;
      expect(lasso.contains(x, y)).toBe(plain(x, y));
    }
    const list = [stroke("c", [[0.5, 0.5]]), stroke("a", [[0.95, 0.95]]), stroke("b", [[0.45, 0.55]])];
    expect(strokesInLasso(list, star)).toEqual(["c", "b"]);
  });

  it("a tap picks the topmost stroke under it, or nothing", () => {
    const under = stroke("under", [[0.2, 0.2], [0.4, 0.2]]);
    const over = stroke("over", [[0.3, 0.1], [0.3, 0.3]]);
    expect(strokesInLasso([under, over], [{ x: 0.3, y: 0.2 }])).toEqual(["over"]);
    expect(strokesInLasso([under, over], [{ x: 0.25, y: 0.2 }, { x: 0.251, y: 0.201 }, { x: 0.252, y: 0.2 }])).toEqual(["under"]);
    expect(strokesInLasso([under, over], [{ x: 0.8, y: 0.8 }])).toEqual([]);
  });
});

describe("selection box and transforms", () => {
  const box = { left: 0.2, top: 0.2, right: 0.4, bottom: 0.3 };

  it("the box holds the ink, points grown by half the drawn width", () => {
    const hl = stroke("h", [[0.2, 0.2], [0.3, 0.25]], { tool: "highlighter", width: 4 });
    expect(selectionEdges([hl])).toEqual({ left: 0.2 - 0.012, top: 0.2 - 0.012, right: 0.3 + 0.012, bottom: 0.25 + 0.012 });
    expect(selectionEdges([])).toBeNull();
  });

  it.each<[string, Vec2, boolean, [number, number]]>([
    ["dragging the corner out keeps the ratio, the larger change leading", { x: 0.6, y: 0.32 }, false, [2, 2]],
    ["with Shift each axis follows the pointer", { x: 0.6, y: 0.32 }, true, [2, 1.2]],
    ["past the opposite corner the box stays a small size, never turned over", { x: 0.1, y: 0.1 }, true, [0.02, 0.04]],
  ])("%s", (_name, to, free, [sx, sy]) => {
    const t = resizeTransform(box, "se", { x: 0.4, y: 0.3 }, to, free);
    expect([t.originX, t.originY]).toEqual([0.2, 0.2]);
    expect(t.scaleX).toBeCloseTo(sx, 9);
    expect(t.scaleY).toBeCloseTo(sy, 9);
  });

  it("picks the nearest handle within reach", () => {
    const thin = { left: 0.2, top: 0.2, right: 0.4, bottom: 0.205 };
    expect(handleAt(thin, { x: 0.4, y: 0.206 }, 0.01)).toBe("se");
    expect(handleAt(thin, { x: 0.4, y: 0.199 }, 0.01)).toBe("ne");
    expect(handleAt(thin, { x: 0.3, y: 0.2 }, 0.01)).toBeNull();
  });

  it("changed strokes are new strokes: new ids, the given time, the same fields otherwise", () => {
    const a = stroke("a", [[0.2, 0.2], [0.4, 0.3]], { width: 3 });
    const [moved] = transformStrokes([a], { originX: 0.2, originY: 0.2, scaleX: 2, scaleY: 0.5, dx: 0.1, dy: 0 }, 99);
    expect(moved!.id).not.toBe("a");
    expect(moved!.createdAt).toBe(99);
    const expected = [[0.3, 0.2], [0.7, 0.25]];
    moved!.points.forEach((p, i) => {
      expect(p.x).toBeCloseTo(expected[i]![0]!, 12);
      expect(p.y).toBeCloseTo(expected[i]![1]!, 12);
    });
    expect(moved!.width).toBeCloseTo(3, 9);
    const [other] = transformStrokes([a], { originX: 0, originY: 0, scaleX: 1, scaleY: 1, dx: 0, dy: 0 }, 5, "q");
    expect(other!.pageId).toBe("q");
    // A restyle keeps the points themselves, so the painted outline is found again.
    const source = stroke("h", [[0.1, 0.1]], { tool: "highlighter" });
    const [hl] = restyleStrokes([source], { kind: "width", width: 24 }, 7);
    expect(hl!.width).toBe(4);
    expect(hl!.points).toBe(source.points);
  });

  it.each<[string, Vec2 | undefined, number, [number, number]]>([
    ["at its own place", undefined, 1.4, [0, 0]],
    ["centred on the pointer", { x: 0.5, y: 0.5 }, 1.4, [0.2, 0.25]],
    ["pushed back inside at the right and bottom edges", { x: 0.98, y: 1.39 }, 1.4, [0.6, 1.1]],
    ["pushed back inside a shorter page", undefined, 0.25, [0, -0.05]],
  ])("a paste lands %s", (_name, at, height, [dx, dy]) => {
    const t = placeTransform(box, height, at);
    expect(t.dx).toBeCloseTo(dx, 9);
    expect(t.dy).toBeCloseTo(dy, 9);
  });
});
