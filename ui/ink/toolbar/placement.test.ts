import { describe, expect, it } from "vitest";
import { clampBarPosition, defaultBarPosition, placePopover } from "./placement";
import { sanitiseWidthText, widthFromText } from "./widthField";

const area = { left: 0, top: 60, width: 800, height: 600 };
const bar = { width: 400, height: 58 };

describe("bar placement", () => {
  it("puts a horizontal bar centred 18 px above the bottom, a vertical one 14 px from the right", () => {
    expect(defaultBarPosition("h", area, bar)).toEqual({ x: 200, y: 60 + 600 - 58 - 18 });
    expect(defaultBarPosition("v", area, { width: 58, height: 400 })).toEqual({ x: 800 - 58 - 14, y: 60 + 100 });
  });

  it("keeps the default 10 px inside an area smaller than the bar", () => {
    const small = { left: 5, top: 7, width: 300, height: 40 };
    expect(defaultBarPosition("h", small, bar)).toEqual({ x: 15, y: 17 });
    expect(defaultBarPosition("v", small, bar)).toEqual({ x: 15, y: 17 });
  });

  it.each([
    [{ x: -50, y: -50 }, { x: 10, y: 70 }],
    [{ x: 1000, y: 1000 }, { x: 800 - 400 - 10, y: 60 + 600 - 58 - 10 }],
    [{ x: 123, y: 321 }, { x: 123, y: 321 }],
  ])("clamps %o to %o", (p, expected) => {
    expect(clampBarPosition(p, area, bar)).toEqual(expected);
  });

  it("clamps to the near edges when the bar is larger than the area", () => {
    expect(clampBarPosition({ x: 90, y: 90 }, { left: 0, top: 0, width: 100, height: 30 }, bar)).toEqual({ x: 10, y: 10 });
  });
});

describe("popover placement", () => {
  const win = { width: 1000, height: 700 };
  const rect = (left: number, top: number, width: number, height: number) => ({ left, top, width, height, right: left + width, bottom: top + height });
  const pop = { width: 200, height: 60 };

  it("opens above a horizontal bar, centred on the button and kept 8 px inside the window", () => {
    expect(placePopover("h", rect(100, 600, 600, 58), rect(400, 607, 44, 44), pop, win)).toEqual({ left: 322, top: 530 });
    expect(placePopover("h", rect(0, 600, 600, 58), rect(10, 607, 44, 44), pop, win).left).toBe(8);
    expect(placePopover("h", rect(300, 600, 700, 58), rect(950, 607, 44, 44), pop, win).left).toBe(792);
  });

  it("opens below a horizontal bar with no room above", () => {
    expect(placePopover("h", rect(100, 20, 600, 58), rect(400, 27, 44, 44), pop, win).top).toBe(88);
    expect(placePopover("h", rect(100, 20, 600, 690), rect(400, 27, 44, 44), pop, win).top).toBe(700 - 60 - 8);
  });

  it("opens left of a vertical bar, or right of it with no room", () => {
    expect(placePopover("v", rect(900, 100, 58, 500), rect(907, 300, 44, 44), pop, win)).toEqual({ left: 690, top: 292 });
    expect(placePopover("v", rect(100, 100, 58, 500), rect(107, 300, 44, 44), pop, win).left).toBe(168);
    expect(placePopover("v", rect(900, 100, 58, 500), rect(907, 680, 44, 44), pop, win).top).toBe(632);
  });
});

describe("width field text", () => {
  it.each([
    ["12abc.5", "12.5"],
    ["1234567", "12345"],
    ["-3", "3"],
    ["2,5", "25"],
  ])("keeps %s as %s", (typed, kept) => {
    expect(sanitiseWidthText(typed)).toBe(kept);
  });

  it.each([
    ["12.5", 12.5],
    ["900", 500],
    ["2.46", 2.5],
    ["0.5", 1],
    ["0", null],
    ["", null],
    [".", null],
    ["1.2.3", null],
  ])("commits %s as %s", (text, width) => {
    expect(widthFromText(text)).toBe(width);
  });
});
