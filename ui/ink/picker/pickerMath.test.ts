import { describe, expect, it } from "vitest";
import { hueAt, placePicker, sanitiseHexText, svAt, typedColor } from "./pickerMath";

describe("picker colour rules", () => {
  it("sets saturation across and value upwards, clamped, keeping the hue", () => {
    expect(svAt({ h: 200, s: 0.1, v: 0.1 }, 0.25, 0.75)).toEqual({ h: 200, s: 0.25, v: 0.25 });
    expect(svAt({ h: 200, s: 0.1, v: 0.1 }, -1, 2)).toEqual({ h: 200, s: 0, v: 0 });
  });

  it.each([
    ["light grey gets saturation 0.6", { h: 0, s: 0, v: 0.8 }, { h: 90, s: 0.6, v: 0.8 }],
    ["black stays black", { h: 0, s: 0, v: 0.05 }, { h: 90, s: 0, v: 0.05 }],
    ["a coloured tone keeps its saturation", { h: 0, s: 0.3, v: 0.8 }, { h: 90, s: 0.3, v: 0.8 }],
  ])("hue bar: %s", (_name, from, expected) => {
    expect(hueAt(from, 0.25)).toEqual(expected);
  });

  it("a typed grey keeps the current hue; a typed colour brings its own", () => {
    expect(typedColor({ h: 240, s: 1, v: 1 }, "#808080")).toEqual({ h: 240, s: 0, v: 128 / 255 });
    expect(typedColor({ h: 0, s: 0, v: 1 }, "#0000FF")).toEqual({ h: 240, s: 1, v: 1 });
  });

  it("hex text is upper case and at most 6 characters, a pasted hash dropped", () => {
    expect(sanitiseHexText("1f3a5f99")).toBe("1F3A5F");
    expect(sanitiseHexText("#abcdef")).toBe("ABCDEF");
  });

  it("sits above the colour button, or below when there is no room, inside the window", () => {
    const win = { width: 1000, height: 700 };
    expect(placePicker({ left: 500, top: 600, bottom: 644, width: 44 }, 340, win)).toEqual({ left: 404, top: 250 });
    expect(placePicker({ left: 980, top: 100, bottom: 144, width: 44 }, 340, win)).toEqual({ left: 756, top: 154 });
    expect(placePicker({ left: 0, top: 100, bottom: 144, width: 44 }, 600, win)).toEqual({ left: 8, top: 92 });
  });
});
