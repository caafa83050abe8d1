import { describe, expect, it } from "vitest";
import type { Stroke, StrokePoint } from "../store";
import { cursorLook } from "./cursor";
import { outlineStroke } from "./outline";
import { outlineForStroke, pointPressure, strokeHitByEraser, strokeHitBySweep, thinPoints } from "./geometry";
import { drawingResolution } from "./paint";
import { defaultInkSetting } from "./setting";

function stroke(points: StrokePoint[], fields: Partial<Stroke> = {}): Stroke {
  return { id: "s", pageId: "p", tool: "pen", color: "#1F3A5F", width: 4, points, createdAt: 0, ...fields };
}
const pt = (x: number, y: number, p = 0.5): StrokePoint => ({ x, y, p });

describe("outlineForStroke", () => {
  it("is empty without points", () => {
    expect(outlineForStroke(stroke([]))).toEqual([]);
  });

  it.each([
    ["pen", "pen", 4, 2],
    ["highlighter", "highlighter", 4, 12],
  ] as const)("turns one %s point into a diamond of the half width", (_name, tool, width, h) => {
    expect(outlineForStroke(stroke([pt(0.1, 0.2)], { tool, width }))).toEqual([
      { x: 100 - h, y: 200 },
      { x: 100, y: 200 - h },
      { x: 100 + h, y: 200 },
      { x: 100, y: 200 + h },
    ]);
  });

  it("outlines longer strokes in page units with the tool's parameters", () => {
    const points = [pt(0.1, 0.1, 0.3), pt(0.12, 0.11, 0.6), pt(0.15, 0.13, 0.9), pt(0.2, 0.12, 0.4)];
    const inUnits = points.map((p) => ({ x: p.x * 1000, y: p.y * 1000, p: p.p }));
    const pen = { thinning: 0.62, smoothing: 0.52, streamline: 0.42, simulatePressure: true, last: true };
    expect(outlineForStroke(stroke(points))).toEqual(outlineStroke(inUnits, { ...pen, size: 4 }));
    const hl = { thinning: 0, smoothing: 0.52, streamline: 0.28, simulatePressure: false, last: true };
    expect(outlineForStroke(stroke(points, { tool: "highlighter", width: 4 }))).toEqual(outlineStroke(inUnits, { ...hl, size: 24 }));
  });
});

describe("strokeHitByEraser", () => {
  // A horizontal pen stroke of width 4 (half width 0.002) from (0.1, 0.1) to (0.3, 0.1); radius 0.014.
  const line = stroke([pt(0.1, 0.1), pt(0.3, 0.1)]);
  it.each([
    ["on the line", 0.2, 0.1, true],
    ["just inside the limit above it", 0.2, 0.1 + 0.0159, true],
    ["just outside the limit", 0.2, 0.1 + 0.0161, false],
    ["beyond the end, within reach of it", 0.3 + 0.015, 0.1, true],
    ["beyond the end, out of reach", 0.3 + 0.017, 0.1, false],
  ])("%s", (_name, x, y, hit) => {
    expect(strokeHitByEraser(line, x, y, 0.014)).toBe(hit);
  });

  it("uses six times the width for the highlighter and the point itself for a dot", () => {
    const hl = stroke([pt(0.1, 0.1), pt(0.3, 0.1)], { tool: "highlighter", width: 4 });
    expect(strokeHitByEraser(hl, 0.2, 0.1 + 0.0259, 0.014)).toBe(true);
    expect(strokeHitByEraser(hl, 0.2, 0.1 + 0.0261, 0.014)).toBe(false);
    const dot = stroke([pt(0.5, 0.5)]);
    expect(strokeHitByEraser(dot, 0.5 + 0.0159, 0.5, 0.014)).toBe(true);
    expect(strokeHitByEraser(dot, 0.5 + 0.0161, 0.5, 0.014)).toBe(false);
    expect(strokeHitByEraser(stroke([pt(0.5, 0.5), pt(0.5, 0.5)]), 0.51, 0.5, 0.014)).toBe(true);
    expect(strokeHitByEraser(stroke([]), 0, 0, 1)).toBe(false);
  });
});

describe("strokeHitBySweep", () => {
  // The same line; the eraser moves from a to b in one step. Reach: 0.014 + 0.002.
  const line = stroke([pt(0.1, 0.1), pt(0.3, 0.1)]);
  it.each([
    ["across the line, both ends far from it", [0.2, 0.0, 0.2, 0.3], true],
    ["slanting across it between two of its points", [0.12, 0.05, 0.28, 0.15], true],
    ["along it, within reach above", [0.0, 0.1159, 0.4, 0.1159], true],
    ["along it, out of reach above", [0.0, 0.1161, 0.4, 0.1161], false],
    ["towards its end, stopping within reach", [0.5, 0.1, 0.3 + 0.015, 0.1], true],
    ["towards its end, stopping short", [0.5, 0.1, 0.3 + 0.017, 0.1], false],
    ["past its end at the side", [0.32, 0.0, 0.32, 0.3], false],
  ] as const)("%s", (_name, [ax, ay, bx, by], hit) => {
    expect(strokeHitBySweep(line, ax, ay, bx, by, 0.014)).toBe(hit);
    expect(strokeHitBySweep(line, bx, by, ax, ay, 0.014)).toBe(hit);
  });

  it("sweeps across a dot, and stands still as the point test does", () => {
    const dot = stroke([pt(0.5, 0.5)]);
    expect(strokeHitBySweep(dot, 0.4, 0.5, 0.6, 0.5, 0.014)).toBe(true);
    expect(strokeHitBySweep(dot, 0.4, 0.52, 0.6, 0.52, 0.014)).toBe(false);
    for (const [x, y] of [[0.2, 0.1159], [0.2, 0.1161], [0.315, 0.1]]) {
      expect(strokeHitBySweep(line, x, y, x, y, 0.014)).toBe(strokeHitByEraser(line, x, y, 0.014));
    }
  });
});

describe("thinPoints", () => {
  it("keeps short lists and both ends", () => {
    expect(thinPoints([pt(0, 0), pt(0, 0)])).toEqual([pt(0, 0), pt(0, 0)]);
    // 0.001 and 0.0019 are within 2 units of the last kept point; 0.0021 is not.
    expect(thinPoints([pt(0, 0), pt(0.001, 0), pt(0.0019, 0), pt(0.0021, 0), pt(0.003, 0)])).toEqual([
      pt(0, 0),
      pt(0.0021, 0),
      pt(0.003, 0),
    ]);
  });

  it("keeps a point exactly at the distance", () => {
    expect(thinPoints([pt(0, 0), pt(0, 0.002), pt(0, 0.0021)]).map((p) => p.y)).toEqual([0, 0.002, 0.0021]);
  });
});

describe("pointPressure", () => {
  it.each([
    [false, 0.8, 0.5],
    [true, 0.02, 0.05],
    [true, 1.3, 1],
    [true, 0.7, 0.7],
    [true, 0, 0.5],
    [true, -1, 0.5],
    [true, undefined, 0.5],
    [true, Number.NaN, 0.5],
  ])("pen seen %s, pressure %s → %s", (penSeen, pressure, expected) => {
    expect(pointPressure({ pressure }, penSeen)).toBe(expected);
  });
});

describe("drawing resolution and cursor", () => {
  it.each([
    [1, 1, 1],
    [1, 0, 1],
    [0.5, 1.5, 1.5],
    [2, 3, 4],
    [1.5, 2, 3],
    [4, 2, 4],
  ])("zoom step %s at pixel ratio %s → %s", (zoom, ratio, expected) => {
    expect(drawingResolution(zoom, ratio)).toBe(expected);
  });

  it.each([
    // [tool, width, page width, zoom step, diameter, dot]
    ["pen", 2.5, 1000, 1, 12.5, 2.5],
    ["pen", 1, 500, 2, 1 + 5, 1],
    ["highlighter", 24, 500, 1, 12 + 10, 12],
    ["hand", 4, 0, 1, 14, 4],
    ["eraser", 2.5, 1000, 1, 38, 0],
    ["eraser", 2.5, 100, 1, 18, 0],
    ["eraser", 2.5, 100, 2, 18 / 2, 0],
    ["eraser", 2.5, 1000, 2, 28 + 5, 0],
  ] as const)("%s width %s on a %s px page at zoom %s", (tool, width, pageWidth, zoom, diameter, dot) => {
    const look = cursorLook({ ...defaultInkSetting, tool, width }, pageWidth, zoom);
    expect(look.diameter).toBeCloseTo(diameter, 12);
    expect(look.dot).toBeCloseTo(dot, 12);
    expect(look.kind).toBe(tool === "eraser" ? "is-eraser" : tool === "highlighter" ? "is-hl" : "is-pen");
    expect(look.color).toBe(tool === "eraser" ? "transparent" : "#1F3A5F");
  });
});
