import { describe, expect, it } from "vitest";
import { GestureRecognizer, type GestureContext, type GestureEffect } from "./gestures";

const area = { areaLeft: 100, areaWidth: 1000 };

function ctx(over: Partial<GestureContext> = {}): GestureContext {
  return { zoom: 1, pan: { x: 0, y: 0 }, pannable: false, editMode: false, ...area, now: 0, ...over };
}

/** One pointer pressed at `from`, moved in steps to `to`, released there. */
function drag(g: GestureRecognizer, from: [number, number], to: [number, number], c: GestureContext): GestureEffect[] {
  const effects = [...g.down(1, { x: from[0], y: from[1] }, c)];
  for (let i = 1; i <= 5; i++) {
    const t = i / 5;
    effects.push(...g.move(1, { x: from[0] + (to[0] - from[0]) * t, y: from[1] + (to[1] - from[1]) * t }, c));
  }
  effects.push(...g.up(1, { x: to[0], y: to[1] }, c));
  return effects;
}

const steps = (effects: GestureEffect[]) => effects.filter((e) => e.kind === "step");

describe("one-pointer gestures", () => {
  it.each([
    // name, travel, context, expected steps
    ["leftward swipe turns forward", [-70, 20], {}, [1]],
    ["rightward swipe turns back", [70, -20], {}, [-1]],
    ["swipe with too much vertical travel", [-70, 90], {}, []],
    ["short drag does nothing", [-40, 0], {}, []],
    ["swipe in edit mode does nothing", [-70, 20], { editMode: true }, []],
    ["swipe while zoomed pans instead", [-70, 20], { zoom: 1.5, pannable: true }, []],
    ["swipe in hand mode does nothing", [-70, 20], { editMode: true, pannable: true }, []],
    ["zoomed but not pannable is still ignored", [-70, 20], { zoom: 1.5 }, []],
  ] as const)("%s", (_name, travel, over, expected) => {
    const g = new GestureRecognizer();
    const effects = drag(g, [600, 400], [600 + travel[0], 400 + travel[1]], ctx(over));
    expect(steps(effects).map((e) => (e.kind === "step" ? e.direction : 0))).toEqual(expected);
  });

  it("pans from the pan at the press while pannable", () => {
    const g = new GestureRecognizer();
    const c = ctx({ zoom: 1.5, pannable: true, pan: { x: 10, y: 5 } });
    expect(g.down(1, { x: 600, y: 400 }, c)).toEqual([{ kind: "dragging", on: true }]);
    expect(g.move(1, { x: 530, y: 420 }, c)).toEqual([{ kind: "pan", pan: { x: -60, y: 25 } }]);
    expect(g.up(1, { x: 530, y: 420 }, c)).toEqual([{ kind: "dragging", on: false }]);
  });

  it("ignores pointers it never saw pressed", () => {
    const g = new GestureRecognizer();
    expect(g.move(7, { x: 0, y: 0 }, ctx())).toEqual([]);
    expect(g.up(7, { x: 0, y: 0 }, ctx())).toEqual([]);
  });
});

describe("taps", () => {
  const tapAt = (g: GestureRecognizer, x: number, c: GestureContext) => {
    g.down(1, { x, y: 300 }, c);
    return g.up(1, { x: x + 2, y: 301 }, c).filter((e) => e.kind !== "dragging");
  };

  it.each([
    [0.1, [{ kind: "step", direction: -1 }]],
    [0.9, [{ kind: "step", direction: 1 }]],
    [0.5, []],
    [0.17, []],
    [0.85, [{ kind: "step", direction: 1 }]],
  ])("a tap at %f of the width", (r, effects) => {
    const g = new GestureRecognizer();
    // The release point decides; the press is 2 px to its left.
    const x = area.areaLeft + r * area.areaWidth - 2;
    expect(tapAt(g, x, ctx({ now: 1000 }))).toEqual(effects);
  });

  it("double tap zooms to 2, and resets when zoomed; slow taps are two taps", () => {
    const g = new GestureRecognizer();
    const mid = 600;
    expect(tapAt(g, mid, ctx({ now: 1000 }))).toEqual([]);
    expect(tapAt(g, mid, ctx({ now: 1300 }))).toEqual([{ kind: "zoom", zoom: 2 }]);
    // The double tap cleared the last tap time: the next tap is a first one.
    expect(tapAt(g, mid, ctx({ now: 1400, zoom: 2 }))).toEqual([]);
    expect(tapAt(g, mid, ctx({ now: 1600, zoom: 2 }))).toEqual([{ kind: "reset" }]);
    expect(tapAt(g, mid, ctx({ now: 3000 }))).toEqual([]);
    expect(tapAt(g, mid, ctx({ now: 3320 }))).toEqual([]);
  });

  it("makes no taps in edit mode", () => {
    const g = new GestureRecognizer();
    expect(tapAt(g, 150, ctx({ editMode: true, now: 1 }))).toEqual([]);
    expect(tapAt(g, 150, ctx({ editMode: true, now: 2 }))).toEqual([]);
  });
});

describe("pinch", () => {
  it("scales by the distance ratio, moves with the midpoint and does not turn pages", () => {
    const g = new GestureRecognizer();
    const c = ctx();
    g.down(1, { x: 400, y: 400 }, c);
    expect(g.down(2, { x: 600, y: 400 }, c)).toEqual([{ kind: "dragging", on: true }]);
    expect(g.move(2, { x: 800, y: 400 }, c)).toEqual([{ kind: "pinch", zoom: 2, pan: { x: 100, y: 0 } }]);
    expect(g.move(2, { x: 10_000, y: 400 }, c)).toEqual([{ kind: "pinch", zoom: 4, pan: { x: 4700, y: 0 } }]);
    expect(g.move(2, { x: 450, y: 400 }, c)).toEqual([{ kind: "pinch", zoom: 1, pan: { x: -75, y: 0 } }]);
    expect(g.up(2, { x: 450, y: 400 }, c)).toEqual([]);
    // The first pointer's release ends the gesture; its travel since its press is small: a drag, no tap.
    expect(g.up(1, { x: 400, y: 400 }, c)).toEqual([{ kind: "dragging", on: false }]);
  });

  it("keeps the zoom when both pointers started at one place", () => {
    const g = new GestureRecognizer();
    const c = ctx({ zoom: 1.7 });
    g.down(1, { x: 400, y: 400 }, c);
    g.down(2, { x: 400, y: 400 }, c);
    expect(g.move(2, { x: 500, y: 400 }, c)).toEqual([{ kind: "pinch", zoom: 1.7, pan: { x: 50, y: 0 } }]);
  });

  it("forgets everything on clear", () => {
    const g = new GestureRecognizer();
    g.down(1, { x: 400, y: 400 }, ctx());
    g.clear();
    expect(g.trackedCount).toBe(0);
    expect(g.up(1, { x: 300, y: 400 }, ctx())).toEqual([]);
  });
});
