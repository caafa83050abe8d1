import { describe, expect, it, vi } from "vitest";
import {
  assetIdOf,
  coverColorFor,
  coverPalette,
  newId,
  pageFieldsOf,
  sourceKey,
  sourceOf,
  type PageKindFields,
  type PageSource,
} from ".";

describe("coverColorFor", () => {
  it.each([
    ["abc", "#2E4057"],
    ["新笔记", "#4A3B4F"],
    ["", "#3E5C4B"],
    // Long enough to overflow 32 bits many times over.
    ["一本很长很长很长很长很长很长很长很长的书名 with latin letters 1234567890", undefined],
  ])("%j", (title, expected) => {
    const color = coverColorFor(title);
    expect(coverPalette).toContain(color);
    if (expected) expect(color).toBe(expected);
  });

  it("reduces the hash as an unsigned 32-bit value", () => {
    // Reference computation with BigInt so no float rounding can hide an error.
    const title = "墨舟 PENNARK library 手写笔记本 第二卷";
    let h = 0n;
    for (let i = 0; i < title.length; i++) h = (h * 31n + BigInt(title.charCodeAt(i))) % 2n ** 32n;
    expect(coverColorFor(title)).toBe(coverPalette[Number(h % 8n)]);
  });
});

describe("newId", () => {
  it("has prefix, time, counter and random parts", () => {
    const id = newId("book");
    expect(id).toMatch(/^book_[0-9a-z]+_[0-9a-z]+_[0-9a-z]{0,5}$/);
    expect(newId()).toMatch(/^id_/);
  });

  it("keeps ids of one millisecond apart by the counter", () => {
    vi.spyOn(Date, "now").mockReturnValue(1_700_000_000_000);
    vi.spyOn(Math, "random").mockReturnValue(0.5);
    try {
      const a = newId("page").split("_");
      const b = newId("page").split("_");
      expect(a[1]).toBe(b[1]);
      expect(a[3]).toBe(b[3]);
      expect(parseInt(b[2], 36)).toBe(parseInt(a[2], 36) + 1);
    } finally {
      vi.restoreAllMocks();
    }
  });
});

describe("page sources", () => {
  it.each<[PageKindFields, PageSource, string]>([
    [{ kind: "pdf", assetId: "a1", pdfPage: 3 }, { type: "pdf", assetId: "a1", page: 3 }, "pdf:a1:3"],
    [{ kind: "pdf", assetId: "a1" }, { type: "pdf", assetId: "a1", page: 1 }, "pdf:a1:1"],
    [{ kind: "pdf", assetId: "a1", pdfPage: null }, { type: "pdf", assetId: "a1", page: 1 }, "pdf:a1:1"],
    [{ kind: "image", assetId: "img" }, { type: "image", assetId: "img" }, "image:img"],
    [{ kind: "image", assetId: "" }, { type: "blank", pattern: "ruled" }, "blank:ruled"],
    [{ kind: "image" }, { type: "blank", pattern: "ruled" }, "blank:ruled"],
    [{ kind: "pdf", assetId: "", pdfPage: 2 }, { type: "blank", pattern: "ruled" }, "blank:ruled"],
    [{ kind: "pdf", assetId: null }, { type: "blank", pattern: "ruled" }, "blank:ruled"],
    [{ kind: "blank", pattern: "grid" }, { type: "blank", pattern: "grid" }, "blank:grid"],
    [{ kind: "blank" }, { type: "blank", pattern: "ruled" }, "blank:ruled"],
    [{ kind: "blank", pattern: null }, { type: "blank", pattern: "ruled" }, "blank:ruled"],
    [{ kind: "weird", assetId: "x" }, { type: "blank", pattern: "ruled" }, "blank:ruled"],
  ])("sourceOf(%j)", (page, source, key) => {
    const got = sourceOf(page);
    expect(got).toEqual(source);
    expect(sourceKey(got)).toBe(key);
    expect(assetIdOf(got)).toBe(source.type === "blank" ? undefined : source.assetId);
  });

  it.each<PageSource>([
    { type: "pdf", assetId: "asset_x", page: 7 },
    { type: "image", assetId: "asset_y" },
    { type: "blank", pattern: "ruled" },
    { type: "blank", pattern: "plain" },
  ])("sourceOf(pageFieldsOf(%j)) round-trips", (source) => {
    expect(sourceOf(pageFieldsOf(source))).toEqual(source);
  });

  it("gives only the fields of the kind", () => {
    expect(pageFieldsOf({ type: "pdf", assetId: "a", page: 2 })).toEqual({ kind: "pdf", assetId: "a", pdfPage: 2 });
    expect(pageFieldsOf({ type: "image", assetId: "a" })).toEqual({ kind: "image", assetId: "a" });
    expect(pageFieldsOf({ type: "blank", pattern: "ruled" })).toEqual({ kind: "blank", pattern: "ruled" });
  });
});
