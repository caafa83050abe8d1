import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  clampIndex,
  layoutSpread,
  needsRecentre,
  pageChip,
  spreadSize,
  stepTarget,
  visibleIndices,
  zoomStep,
} from "./layout";
import { wheelZoomFactor, zoomAbout } from "./zoom";
import { keyAction, type KeyAction, type KeyPress } from "./keys";
import { EDIT_MODE_KEY, editModeNotice, loadEditMode, saveEditMode } from "./editMode";
import { busyText } from "./texts";

const a4 = { width: 794, height: 1123 };

describe("layout", () => {
  it.each([
    // index, count, wide, visible, chip
    [0, 0, false, [], "1 / 0"],
    [0, 0, true, [], "1 / 0"],
    [2, 10, true, [2, 3], "3 – 4 / 10"],
    [9, 10, true, [9], "10 / 10"],
    [2, 10, false, [2], "3 / 10"],
    [0, 1, true, [0], "1 / 1"],
  ] as const)("index %i of %i, wide %s", (index, count, wide, visible, chip) => {
    expect(visibleIndices(index, count, wide)).toEqual(visible);
    expect(pageChip(index, count, wide)).toBe(chip);
  });

  it("clamps indices and steps by spreads", () => {
    expect(clampIndex(12, 10)).toBe(9);
    expect(clampIndex(-3, 10)).toBe(0);
    expect(clampIndex(5, 0)).toBe(0);
    expect(clampIndex(Number.NaN, 4)).toBe(0);
    expect(stepTarget(2, 1, true)).toBe(4);
    expect(stepTarget(3, -1, true)).toBe(1);
    expect(stepTarget(3, 1, false)).toBe(4);
  });

  it("fits pages by width, or by height when they would be too tall", () => {
    // Tall area: one page, width-limited.
    expect(layoutSpread([a4], 0, { width: 432, height: 2000 })).toEqual([{ width: 400, height: (400 * 1123) / 794 }]);
    // Wide area: two slots of (1000 - 32 - 8) / 2 = 480, height-limited to 600 - 16.
    const sizes = layoutSpread([a4, { width: 1000, height: 500 }], 0, { width: 1000, height: 600 });
    expect(sizes[0]!.height).toBeCloseTo(584);
    expect(sizes[0]!.width).toBeCloseTo((584 * 794) / 1123);
    expect(sizes[1]).toEqual({ width: 480, height: 240 });
    expect(spreadSize(sizes).width).toBeCloseTo(sizes[0]!.width + 8 + 480);
    expect(spreadSize(sizes).height).toBeCloseTo(584);
  });

  it("lays nothing out without a stage size or a current page", () => {
    expect(layoutSpread([a4], 0, { width: 0, height: 0 })).toEqual([]);
    expect(layoutSpread([], 0, { width: 800, height: 600 })).toEqual([]);
  });

  it("shows the recentre button once the spread is more than half away", () => {
    const spread = { width: 400, height: 600 };
    expect(needsRecentre({ x: 200, y: 0 }, spread, 1)).toBe(false);
    expect(needsRecentre({ x: 201, y: 0 }, spread, 1)).toBe(true);
    expect(needsRecentre({ x: 201, y: 0 }, spread, 2)).toBe(false);
    expect(needsRecentre({ x: 0, y: -301 }, spread, 1)).toBe(true);
  });

  it.each([
    [1, 1],
    [1.24, 1],
    [1.25, 1.5],
    [1.74, 1.5],
    [2.9, 3],
    [4, 4],
    [0.5, 1],
    [9, 4],
  ])("zoom %f has step %f", (zoom, step) => {
    expect(zoomStep(zoom)).toBe(step);
  });
});

describe("zoom about a point", () => {
  const centre = { x: 500, y: 400 };

  it("keeps the content under the focus point in place", () => {
    const before = { zoom: 1.5, pan: { x: 20, y: -10 } };
    const focus = { x: 700, y: 250 };
    const after = zoomAbout(before, 3, focus, centre)!;
    // A content point p (relative to the spread's centre) is on screen at centre + pan + zoom × p.
    const p = { x: (focus.x - centre.x - before.pan.x) / before.zoom, y: (focus.y - centre.y - before.pan.y) / before.zoom };
    expect(centre.x + after.pan.x + after.zoom * p.x).toBeCloseTo(focus.x);
    expect(centre.y + after.pan.y + after.zoom * p.y).toBeCloseTo(focus.y);
  });

  it("clamps, resets the pan at 1, and keeps it without a focus point", () => {
    const view = { zoom: 2, pan: { x: 30, y: 40 } };
    expect(zoomAbout(view, 9)).toEqual({ zoom: 4, pan: { x: 30, y: 40 } });
    expect(zoomAbout(view, 0.2, { x: 0, y: 0 }, centre)).toEqual({ zoom: 1, pan: { x: 0, y: 0 } });
    expect(zoomAbout(view, 2.0005)).toBeNull();
    expect(zoomAbout({ zoom: 4, pan: { x: 0, y: 0 } }, 5)).toBeNull();
  });

  it("turns the wheel into a factor", () => {
    expect(wheelZoomFactor(0)).toBe(1);
    expect(wheelZoomFactor(-100)).toBeCloseTo(Math.exp(0.15));
    expect(wheelZoomFactor(100)).toBeLessThan(1);
  });
});

describe("keyboard table", () => {
  const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
    key,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    shiftKey: false,
    ...mods,
  });

  it.each([
    [press("ArrowRight"), { kind: "step", direction: 1 }],
    [press("PageDown"), { kind: "step", direction: 1 }],
    [press("ArrowLeft"), { kind: "step", direction: -1 }],
    [press("PageUp"), { kind: "step", direction: -1 }],
    [press("Escape"), { kind: "leave" }],
    [press("z", { ctrlKey: true }), { kind: "undo" }],
    [press("z", { metaKey: true }), { kind: "undo" }],
    [press("Z", { ctrlKey: true, shiftKey: true }), { kind: "redo" }],
    [press("y", { metaKey: true }), { kind: "redo" }],
    [press("E"), { kind: "tool", tool: "eraser" }],
    [press("p"), { kind: "tool", tool: "pen" }],
    [press("H", { shiftKey: true }), { kind: "tool", tool: "highlighter" }],
    [press("0"), { kind: "recentre" }],
    [press("e", { ctrlKey: true }), null],
    [press("p", { altKey: true }), null],
    [press("0", { metaKey: true }), null],
    [press("x"), null],
  ])("%o gives %o", (key, action) => {
    expect(keyAction(key, { inTextField: false, takesArrows: false })).toEqual(action);
  });

  it.each<[KeyPress, KeyAction | null, KeyAction | null]>([
    // key, with strokes selected, without
    [press("Escape"), { kind: "selection", op: "deselect" }, { kind: "leave" }],
    [press("ArrowLeft"), { kind: "nudge", dx: -1, dy: 0, large: false }, { kind: "step", direction: -1 }],
    [press("ArrowDown", { shiftKey: true }), { kind: "nudge", dx: 0, dy: 1, large: true }, null],
    [press("Delete"), { kind: "selection", op: "delete" }, null],
    [press("Backspace"), { kind: "selection", op: "delete" }, null],
    [press("c", { ctrlKey: true }), { kind: "selection", op: "copy" }, null],
    [press("X", { metaKey: true }), { kind: "selection", op: "cut" }, null],
    [press("d", { ctrlKey: true }), { kind: "selection", op: "duplicate" }, null],
    [press("v", { ctrlKey: true }), { kind: "selection", op: "paste" }, { kind: "selection", op: "paste" }],
    [press("S"), { kind: "tool", tool: "select" }, { kind: "tool", tool: "select" }],
  ])("%o with a selection gives %o, without %o", (key, selecting, plain) => {
    const focus = { inTextField: false, takesArrows: false };
    expect(keyAction(key, focus, true)).toEqual(selecting);
    expect(keyAction(key, focus, false)).toEqual(plain);
  });

  it("leaves the clipboard keys, Delete and the arrows to text fields while strokes are selected", () => {
    const text = { inTextField: true, takesArrows: true };
    for (const key of [press("c", { ctrlKey: true }), press("v", { ctrlKey: true }), press("Backspace"), press("ArrowUp")]) {
      expect(keyAction(key, text, true)).toBeNull();
    }
  });

  it("leaves shortcuts to text fields, page turns to fields that use arrows, and always leaves on Escape", () => {
    const text = { inTextField: true, takesArrows: true };
    const slider = { inTextField: false, takesArrows: true };
    expect(keyAction(press("p"), text)).toBeNull();
    expect(keyAction(press("z", { ctrlKey: true }), text)).toBeNull();
    expect(keyAction(press("ArrowRight"), text)).toBeNull();
    expect(keyAction(press("PageUp"), slider)).toBeNull();
    expect(keyAction(press("p"), slider)).toEqual({ kind: "tool", tool: "pen" });
    expect(keyAction(press("Escape"), text)).toEqual({ kind: "leave" });
  });
});

describe("edit mode storage", () => {
  let items: Map<string, string>;
  let failing: "none" | "read" | "write";
  beforeEach(() => {
    items = new Map();
    failing = "none";
    vi.stubGlobal("localStorage", {
      getItem: (k: string) => {
        if (failing === "read") throw new Error("unavailable");
        return items.get(k) ?? null;
      },
      setItem: (k: string, v: string) => {
        if (failing === "write") throw new DOMException("full", "QuotaExceededError");
        items.set(k, v);
      },
    });
  });
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    [undefined, true],
    ["1", true],
    ["0", false],
    ["true", false],
    ["", false],
  ])("stored %s loads as %s", (stored, on) => {
    if (stored !== undefined) items.set(EDIT_MODE_KEY, stored);
    expect(loadEditMode()).toBe(on);
  });

  it("is on when the store cannot be read, and ignores failed writes", () => {
    failing = "read";
    expect(loadEditMode()).toBe(true);
    failing = "write";
    expect(() => saveEditMode(false)).not.toThrow();
    failing = "none";
    saveEditMode(false);
    expect(items.get(EDIT_MODE_KEY)).toBe("0");
    saveEditMode(true);
    expect(items.get(EDIT_MODE_KEY)).toBe("1");
  });

  it("names the mode in its notice", () => {
    expect(editModeNotice(true)).toBe("编辑中 · 手势不翻页");
    expect(editModeNotice(false)).toBe("阅读中 · 左右滑动翻页");
  });
});

describe("status texts", () => {
  it("shows counts only when a total is known", () => {
    expect(busyText({ stage: "准备中" })).toBe("准备中");
    expect(busyText({ stage: "正在读取版面", current: 3, total: 10 })).toBe("正在读取版面 3 / 10");
    expect(busyText({ stage: "正在处理图片", total: 4 })).toBe("正在处理图片 0 / 4");
  });
});
