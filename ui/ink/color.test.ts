import { describe, expect, it } from "vitest";
import { hexToHsv, hexToRgb, hsvToHex, hsvToRgb, parseHexColor, rgbToHex, rgbToHsv } from "./color";

describe("parseHexColor", () => {
  it.each([
    ["#abc", "#AABBCC"],
    ["abcd", "#AABBCC"],
    ["  #1f3a5f  ", "#1F3A5F"],
    ["1F3A5F", "#1F3A5F"],
    ["#1F3A5F80", undefined],
    ["#ggg", undefined],
    ["#ab", undefined],
    ["##abc", undefined],
    ["#12345g", undefined],
    ["", undefined],
    ["#", undefined],
  ])("%j → %j", (text, expected) => {
    expect(parseHexColor(text)).toBe(expected);
  });
});

describe("RGB and hex", () => {
  it("reads channels and counts unparsable text as black", () => {
    expect(hexToRgb("#1F3A5F")).toEqual({ r: 31, g: 58, b: 95 });
    expect(hexToRgb("nonsense")).toEqual({ r: 0, g: 0, b: 0 });
  });

  it("rounds half-up and clamps each channel", () => {
    expect(rgbToHex(31, 58, 95)).toBe("#1F3A5F");
    expect(rgbToHex(0.5, 254.5, 9.49)).toBe("#01FF09");
    expect(rgbToHex(-20, 300, 255)).toBe("#00FFFF");
  });
});

describe("HSV", () => {
  it("gives hue and saturation 0 for grey and black", () => {
    expect(rgbToHsv(128, 128, 128)).toEqual({ h: 0, s: 0, v: 128 / 255 });
    expect(rgbToHsv(0, 0, 0)).toEqual({ h: 0, s: 0, v: 0 });
  });

  it.each([
    // [r, g, b, h, s, v]
    [255, 0, 0, 0, 1, 1],
    [255, 255, 0, 60, 1, 1],
    [0, 255, 0, 120, 1, 1],
    [0, 0, 255, 240, 1, 1],
    [255, 0, 255, 300, 1, 1],
    // max is red and g < b: the remainder stays negative and 360 is added.
    [255, 0, 51, 348, 1, 1],
  ])("rgb(%i, %i, %i) → hue %i", (r, g, b, h, s, v) => {
    const hsv = rgbToHsv(r, g, b);
    expect(hsv.h).toBeCloseTo(h, 10);
    expect(hsv.s).toBeCloseTo(s, 12);
    expect(hsv.v).toBeCloseTo(v, 12);
  });

  it("wraps the hue: 360 equals 0 and −30 equals 330", () => {
    expect(hsvToRgb(360, 0.7, 0.8)).toEqual(hsvToRgb(0, 0.7, 0.8));
    expect(hsvToRgb(-30, 0.7, 0.8)).toEqual(hsvToRgb(330, 0.7, 0.8));
    expect(hsvToRgb(720 + 120, 1, 1)).toEqual(hsvToRgb(120, 1, 1));
  });

  it("does not round its channels", () => {
    // c = 0.5, h' = 0.5 → x = 0.25, m = 0.5: (255, 191.25, 127.5)
    expect(hsvToRgb(30, 0.5, 1)).toEqual({ r: 255, g: 191.25, b: 127.5 });
  });

  it("round-trips hex through HSV", () => {
    for (const hex of ["#1F3A5F", "#B5443A", "#2E2620", "#3E5C4B", "#FFFFFF", "#000000", "#808080"]) {
      const { h, s, v } = hexToHsv(hex);
      expect(hsvToHex(h, s, v)).toBe(hex);
    }
  });
});
