import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  INK_PRESETS_KEY,
  INK_SETTING_KEY,
  changeWidth,
  defaultInkSetting,
  defaultPresets,
  formatWidth,
  loadInkSetting,
  loadPresets,
  normaliseWidth,
  saveInkSetting,
  savePresets,
  selectTool,
  sliderFromWidth,
  widthFromSlider,
  type InkSetting,
} from "./setting";

class MemoryStorage {
  items = new Map<string, string>();
  failWrites = false;
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (this.failWrites) throw new DOMException("full", "QuotaExceededError");
    this.items.set(key, value);
  }
}

let storage: MemoryStorage;
beforeEach(() => {
  storage = new MemoryStorage();
  vi.stubGlobal("localStorage", storage);
});
afterEach(() => vi.unstubAllGlobals());

describe("width scale", () => {
  it.each([
    [0, 1],
    [100, 1.9],
    [147, 2.5],
    [370, 10],
    [371, 10],
    [511, 24],
    [750, 106],
    [1000, 500],
    [-50, 1],
    [1200, 500],
  ])("slider %i → width %d", (position, width) => {
    expect(widthFromSlider(position)).toBe(width);
  });

  it.each([
    [1, 0],
    [2.5, 147],
    [10, 371],
    [24, 511],
    [500, 1000],
    [0.2, 0],
    [900, 1000],
  ])("width %d → slider %i", (width, position) => {
    expect(sliderFromWidth(width)).toBe(position);
  });

  it.each([
    [9.96, "10.0"],
    [10.4, "10"],
    [24, "24"],
    [2.5, "2.5"],
    [3, "3.0"],
    [1, "1.0"],
    [10.5, "11"],
    [500, "500"],
  ])("formatWidth(%d) → %s", (width, text) => {
    expect(formatWidth(width)).toBe(text);
  });

  it.each([
    [2.46, 2.5],
    [2.45, 2.5],
    [700, 500],
    [0.04, 1],
    [12.34, 12.3],
    [Number.NaN, 2.5],
    [Number.POSITIVE_INFINITY, 2.5],
    ["3", 2.5],
    [undefined, 2.5],
  ])("normaliseWidth(%j) → %d", (value, width) => {
    expect(normaliseWidth(value)).toBe(width);
  });
});

describe("tool and width changes", () => {
  const base: InkSetting = { ...defaultInkSetting, width: 3, widths: { pen: 3, highlighter: 30 } };

  it("takes the remembered width for pen and highlighter only", () => {
    expect(selectTool(base, "highlighter")).toMatchObject({ tool: "highlighter", width: 30 });
    expect(selectTool({ ...base, tool: "highlighter", width: 30 }, "pen")).toMatchObject({ tool: "pen", width: 3 });
    expect(selectTool({ ...base, width: 7 }, "eraser")).toMatchObject({ tool: "eraser", width: 7 });
    expect(selectTool({ ...base, width: 7 }, "hand")).toMatchObject({ tool: "hand", width: 7 });
  });

  it("falls back to the default widths when a setting has none", () => {
    const bare = { ...base, widths: undefined } as unknown as InkSetting;
    expect(selectTool(bare, "highlighter").width).toBe(24);
  });

  it("remembers a width for the highlighter when chosen, else for the pen", () => {
    expect(changeWidth({ ...base, tool: "highlighter" }, 40).widths).toEqual({ pen: 3, highlighter: 40 });
    expect(changeWidth({ ...base, tool: "eraser" }, 5.04).widths).toEqual({ pen: 5, highlighter: 30 });
    expect(base.widths).toEqual({ pen: 3, highlighter: 30 });
  });
});

describe("loading the ink setting", () => {
  function loadFrom(stored: unknown): InkSetting {
    storage.items.set(INK_SETTING_KEY, typeof stored === "string" ? stored : JSON.stringify(stored));
    return loadInkSetting();
  }

  it("gives the defaults when nothing usable is stored", () => {
    expect(loadInkSetting()).toEqual(defaultInkSetting);
    expect(loadFrom("")).toEqual(defaultInkSetting);
    expect(loadFrom("{not json")).toEqual(defaultInkSetting);
    expect(loadFrom("null")).toEqual(defaultInkSetting);
    expect(loadFrom([1, 2])).toEqual(defaultInkSetting);
  });

  it("gives the defaults when the store refuses access", () => {
    vi.stubGlobal("localStorage", {
      getItem() {
        throw new DOMException("denied", "SecurityError");
      },
    });
    expect(loadInkSetting()).toEqual(defaultInkSetting);
  });

  it("keeps the good fields of a record with bad ones", () => {
    expect(loadFrom({ tool: "marker", color: "red", width: 0.04, penShape: "line" })).toEqual({
      ...defaultInkSetting,
      width: 1,
      penShape: "line",
    });
  });

  it.each([
    ["tool", { tool: "highlighter" }, { tool: "highlighter" }],
    ["tool", { tool: "Eraser" }, { tool: "pen" }],
    ["tool", { tool: 3 }, { tool: "pen" }],
    ["color", { color: "#abc" }, { color: "#AABBCC" }],
    ["color", { color: 123456 }, { color: "#123456" }],
    ["color", { color: "#1F3A5F80" }, { color: "#1F3A5F" }],
    ["color", { color: null }, { color: "#1F3A5F" }],
    ["width", { width: 2.46 }, { width: 2.5 }],
    ["width", { width: 700 }, { width: 500 }],
    ["width", { width: "wide" }, { width: 2.5 }],
    ["width", { width: "12.34" }, { width: 12.3 }],
    ["widths", { widths: { pen: 4 } }, { widths: { pen: 4, highlighter: 24 } }],
    ["widths", { widths: { highlighter: 0 } }, { widths: { pen: 2.5, highlighter: 1 } }],
    ["widths", { widths: "thick" }, { widths: { pen: 2.5, highlighter: 24 } }],
    ["penShape", { penShape: "LINE" }, { penShape: "free" }],
  ])("validates %s on its own: %j", (_field, stored, expected) => {
    expect(loadFrom(stored)).toEqual({ ...defaultInkSetting, ...expected });
  });

  it("round-trips a saved setting", () => {
    const setting: InkSetting = { tool: "highlighter", color: "#B5443A", width: 30, widths: { pen: 4, highlighter: 30 }, penShape: "line" };
    saveInkSetting(setting);
    expect(JSON.parse(storage.items.get(INK_SETTING_KEY)!)).toEqual(setting);
    expect(loadInkSetting()).toEqual(setting);
  });

  it("ignores a failing write", () => {
    storage.failWrites = true;
    expect(() => saveInkSetting(defaultInkSetting)).not.toThrow();
    expect(() => savePresets(["#000000"])).not.toThrow();
    vi.stubGlobal("localStorage", undefined);
    expect(() => saveInkSetting(defaultInkSetting)).not.toThrow();
    expect(loadInkSetting()).toEqual(defaultInkSetting);
  });
});

describe("loading the presets", () => {
  function loadFrom(stored: string): string[] {
    storage.items.set(INK_PRESETS_KEY, stored);
    return loadPresets();
  }
  const eight = ["#111111", "#222222", "#333333", "#444444", "#555555", "#666666", "#777777", "#888888"];

  it.each([
    ["missing", null, defaultPresets],
    ["not JSON", "[#abc", defaultPresets],
    ["not an array", JSON.stringify({ 0: "#abc" }), defaultPresets],
    ["nothing valid", JSON.stringify(["x", 5, null]), defaultPresets],
    ["empty", "[]", defaultPresets],
    ["mixed", JSON.stringify(["#abc", "nonsense", 5]), ["#AABBCC"]],
    ["eight valid", JSON.stringify(eight), eight.slice(0, 6)],
    ["invalid ones skipped before the cap", JSON.stringify(["zzz", ...eight]), eight.slice(0, 6)],
  ])("%s", (_name, stored, expected) => {
    if (stored !== null) storage.items.set(INK_PRESETS_KEY, stored);
    expect(stored === null ? loadPresets() : loadFrom(stored)).toEqual([...expected]);
  });

  it("round-trips saved presets without sharing the default list", () => {
    const list = loadPresets();
    list[0] = "#000000";
    expect(defaultPresets[0]).toBe("#1F3A5F");
    savePresets(["#B5443A", "#000000"]);
    expect(loadPresets()).toEqual(["#B5443A", "#000000"]);
  });
});
