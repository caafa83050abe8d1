import { describe, expect, it } from "vitest";
import {
  canStart,
  imageChoiceNames,
  notebookTitleFromField,
  pageCountFromField,
  pdfFileMeta,
  progressLabel,
  progressPercent,
  sizeText,
} from "./dialogText";

describe("sizeText", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [1048575, "1024 KB"],
    [1048576, "1.0 MB"],
    [3 * 1048576, "3.0 MB"],
    [1.25 * 1048576 + 1, "1.3 MB"],
    [200 * 1048576, "200.0 MB"],
  ])("%d bytes → %s", (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });
});

describe("file row texts", () => {
  it("shows the page count once known and the parsing note until then", () => {
    expect(pdfFileMeta(1536, undefined)).toBe("2 KB · 正在解析");
    expect(pdfFileMeta(1536, 12)).toBe("共 12 页 · 2 KB");
  });

  it.each([
    [["a.png"], "a.png"],
    [["a.png", "b.png"], "a.png、b.png"],
    [["a.png", "b.png", "c.png"], "a.png、b.png 等 3 个文件"],
  ])("names %j as %j", (names, text) => {
    expect(imageChoiceNames(names)).toBe(text);
  });
});

describe("blank notebook fields", () => {
  it.each([
    ["0", 1],
    ["", 1],
    ["500", 200],
    ["3.5", 3.5],
    ["-2", 1],
    ["7", 7],
    ["200", 200],
  ])("page count field %j sets %s", (value, count) => {
    expect(pageCountFromField(value)).toBe(count);
  });

  it.each([
    ["  ", "新笔记"],
    ["", "新笔记"],
    ["  读书 ", "读书"],
  ])("title field %j gives %j", (value, title) => {
    expect(notebookTitleFromField(value)).toBe(title);
  });
});

describe("progress display", () => {
  it.each([
    [{ stage: "正在解析文件" }, 40, "正在解析文件"],
    [{ stage: "正在读取版面", current: 1, total: 3 }, 33, "正在读取版面 1 / 3"],
    [{ stage: "正在读取版面", current: 2, total: 3 }, 67, "正在读取版面 2 / 3"],
    [{ stage: "完成", current: 3, total: 3 }, 100, "完成 3 / 3"],
    [{ stage: "正在处理图片", total: 4 }, 40, "正在处理图片 0 / 4"],
  ])("%j fills %s%% and reads %j", (p: { stage: string; current?: number; total?: number }, percent, text) => {
    expect(progressPercent(p.current, p.total)).toBe(percent);
    expect(progressLabel(p.stage, p.current, p.total)).toBe(text);
  });
});

describe("starting and failures", () => {
  const base = { busy: false, hasPdf: false, imageCount: 0, pageCount: 1 };
  it.each([
    [{ ...base, mode: "pdf" as const }, false],
    [{ ...base, mode: "pdf" as const, hasPdf: true }, true],
    [{ ...base, mode: "pdf" as const, hasPdf: true, busy: true }, false],
    [{ ...base, mode: "image" as const }, false],
    [{ ...base, mode: "image" as const, imageCount: 2 }, true],
    [{ ...base, mode: "blank" as const }, true],
    [{ ...base, mode: "blank" as const, busy: true }, false],
  ])("%j may start: %s", (state, ok) => {
    expect(canStart(state)).toBe(ok);
  });
});
