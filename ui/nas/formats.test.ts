import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Book, Page, PageInk, Stroke } from "../store";
import {
  SEVERAL_PDFS_TEXT,
  base64ToBytes,
  bytesToBase64,
  inkDiffers,
  inkStamp,
  isSafeNasId,
  mergePageInk,
  nasFormatProblem,
  packPoints,
  parseDataUrl,
  readInkJson,
  readMetaJson,
  readPagesJson,
  singlePdfAsset,
  toDataUrl,
  unpackPoints,
  writeInkJson,
  writeMetaJson,
  writePagesJson,
} from "./formats";

const NOW = Date.UTC(2026, 0, 2, 3, 4, 5);
beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(NOW);
});
afterEach(() => {
  vi.useRealTimers();
});

// Expected bytes are written out here from the format's own description, not by our encoder.
const le32 = (...values: number[]) => {
  const buffer = Buffer.alloc(values.length * 4);
  values.forEach((v, k) => buffer.writeFloatLE(v, k * 4));
  return buffer.toString("base64");
};

describe("base64", () => {
  it.each([
    ["YQ==", [97]],
    ["YQ", [97]],
    [" Y\tQ\n=\r= ", [97]],
    ["YWI=", [97, 98]],
    ["YWJj", [97, 98, 99]],
    ["", []],
  ])("decodes %j forgivingly", (text, bytes) => {
    expect([...base64ToBytes(text)]).toEqual(bytes);
  });

  it.each(["YQ=", "Y", "YQ===", "Y!==", "YQ==YQ==", "YWJj\u00e9", "YW-j"])("refuses %j", (text) => {
    expect(() => base64ToBytes(text)).toThrow();
  });

  it.each([0, 1, 2, 3, 4, 5, 32766, 32767, 32768, 100_003, 100_004])("encodes %i bytes in pieces exactly as the whole", (size) => {
    const bytes = new Uint8Array(size).map((_, k) => (k * 31 + 7) & 0xff);
    const text = bytesToBase64(bytes);
    expect(text).toBe(Buffer.from(bytes).toString("base64"));
    expect(base64ToBytes(text)).toEqual(bytes);
  });
});

describe("packed points", () => {
  it("packs 12 little-endian float32 bytes per point", () => {
    const one = packPoints([{ x: 0.5, y: 1, p: 0.25 }]);
    expect(one).toHaveLength(16);
    expect(one).toBe(le32(0.5, 1, 0.25));
    expect(packPoints([])).toBe("");
    expect(packPoints([{ x: 0.1, y: 1.4142, p: 1 }, { x: 0, y: 0, p: 0.05 }])).toBe(le32(0.1, 1.4142, 1, 0, 0, 0.05));
  });

  it.each([
    ["absent", undefined, []],
    ["empty", "", []],
    ["not a text", 12, []],
    ["not base64", "!!!!", []],
    ["13 bytes", Buffer.concat([Buffer.from(le32(0.1, 0.2, 0.3), "base64"), Buffer.from([9])]).toString("base64"), [{ x: Math.fround(0.1), y: Math.fround(0.2), p: Math.fround(0.3) }]],
    ["11 bytes", Buffer.alloc(11).toString("base64"), []],
    ["without padding, with line breaks", le32(0.5, 2, 1).replace(/=+$/, "").replace(/(.{4})/g, "$1\n"), [{ x: 0.5, y: 2, p: 1 }]],
  ])("unpacks %s", (_, value, points) => {
    expect(unpackPoints(value)).toEqual(points);
  });
});

const book: Book = {
  id: "book_1",
  title: '墨"舟\n',
  coverColor: "#8C4A3C",
  createdAt: 1700000000000,
  updatedAt: 1700000000001.5,
  lastPageOrder: 4,
  pageCount: 9,
  coverThumb: "data:image/jpeg;base64,AA==",
};

describe("meta.json", () => {
  it("is compact JSON in the stated key order", () => {
    expect(writeMetaJson(book, 3)).toBe(
      '{"id":"book_1","title":"墨\\"舟\\n","color":"#8C4A3C","pageCount":3,"sortOrder":0,"createdAt":1700000000000,"updatedAt":1700000000001.5}',
    );
    expect(writeMetaJson({ ...book, sortOrder: -2 }, 0)).toContain('"sortOrder":-2,');
  });

  it.each([
    ["only an id", '{"id":"x"}', { id: "x", title: "未命名", color: "#3E5C4B", pageCount: 0, sortOrder: 0, createdAt: NOW, updatedAt: NOW }],
    ["nulls and empty texts", '{"updatedAt":null,"id":"x","title":"","color":"","pageCount":null,"sortOrder":null,"createdAt":null}', { id: "x", title: "未命名", color: "#3E5C4B", pageCount: 0, sortOrder: 0, createdAt: NOW, updatedAt: NOW }],
    ["every key, any order, unknown keys", '{"extra":1,"updatedAt":5,"createdAt":4,"sortOrder":3,"pageCount":2,"color":"#000000","title":"T","id":"x"}', { id: "x", title: "T", color: "#000000", pageCount: 2, sortOrder: 3, createdAt: 4, updatedAt: 5 }],
  ])("reads %s", (_, text, meta) => {
    expect(readMetaJson(text)).toEqual(meta);
  });

  it.each([['{"id":7}'], ["[]"], ["null"], ['"x"'], ["{"], [""]])("reads %j as unreadable", (text) => {
    expect(readMetaJson(text)).toBeNull();
  });
});

const page = (fields: Partial<Page> & Pick<Page, "id" | "order" | "kind">): Page => ({
  bookId: "book_1",
  width: 794,
  height: 1123,
  ...fields,
});

describe("pages.json", () => {
  it("writes every entry with all eight keys, sorted by order", () => {
    const pages = [
      page({ id: "p2", order: 2, kind: "blank", pattern: "ruled" }),
      page({ id: "p0", order: 0, kind: "pdf", assetId: "asset_a", pdfPage: 1, width: 612, height: 792 }),
      page({ id: "p1", order: 1, kind: "image", assetId: "asset_i", width: 10 / 3, height: 2.5 }),
    ];
    expect(writePagesJson("book_1", pages)).toBe(
      '{"bookId":"book_1","pages":[' +
        '{"id":"p0","order":0,"kind":"pdf","assetId":"asset_a","pdfPage":1,"pattern":null,"width":612,"height":792},' +
        '{"id":"p1","order":1,"kind":"image","assetId":"asset_i","pdfPage":null,"pattern":null,"width":3.3333333333333335,"height":2.5},' +
        '{"id":"p2","order":2,"kind":"blank","assetId":null,"pdfPage":null,"pattern":"ruled","width":794,"height":1123}]}',
    );
    expect(writePagesJson("b", [])).toBe('{"bookId":"b","pages":[]}');
    // Orders with a gap, as a deletion leaves them, are written as positions.
    const gap = JSON.parse(writePagesJson("b", [page({ id: "x", order: 4, kind: "blank" }), page({ id: "w", order: 0, kind: "blank" })]));
    expect(gap.pages.map((p: { id: string; order: number }) => [p.id, p.order])).toEqual([["w", 0], ["x", 1]]);
  });

  it("reads entries with their defaults and renumbers them by order, stable among equals", () => {
    const text = JSON.stringify({
      bookId: "other",
      pages: [
        { id: "e", order: 9, kind: "pdf", assetId: "a", pdfPage: null, width: 612, height: 792, bookId: "zzz" },
        { id: "b", order: 2, kind: "scroll", width: 0 },
        { id: "a", order: 5, kind: "image", assetId: "i", pattern: "grid", height: -1 },
        { id: "c", order: 2, kind: "blank", pattern: "grid", assetId: null, width: "9" },
        { order: 1, kind: "blank" },
        { id: "", order: 1 },
        "page",
        null,
        { id: "d", order: "x", kind: "pdf", assetId: "a", pdfPage: 3 },
      ],
    });
    expect(readPagesJson(text, "book_1")).toEqual([
      { id: "d", bookId: "book_1", order: 0, kind: "pdf", assetId: "a", pdfPage: 3, width: 794, height: 1123 },
      { id: "b", bookId: "book_1", order: 1, kind: "blank", pattern: "ruled", width: 794, height: 1123 },
      { id: "c", bookId: "book_1", order: 2, kind: "blank", pattern: "grid", width: 794, height: 1123 },
      { id: "a", bookId: "book_1", order: 3, kind: "image", assetId: "i", pattern: "grid", width: 794, height: 1123 },
      { id: "e", bookId: "book_1", order: 4, kind: "pdf", assetId: "a", width: 612, height: 792 },
    ]);
  });

  it.each([
    ["no pages list", "{}", []],
    ["pages not a list", '{"pages":{"id":"x"}}', []],
    ["a list at the top", "[1]", []],
  ])("reads %s as no pages", (_, text, pages) => {
    expect(readPagesJson(text, "b")).toEqual(pages);
  });

  it.each(["", "{", "null", "not json"])("fails on %j", (text) => {
    expect(() => readPagesJson(text, "b")).toThrow();
  });
});

const stroke = (id: string, createdAt: number, fields: Partial<Stroke> = {}): Stroke => ({
  id,
  pageId: "pg",
  tool: "pen",
  color: "#1F3A5F",
  width: 2.5,
  points: [{ x: 0.5, y: 1, p: 0.25 }],
  createdAt,
  ...fields,
});

describe("stroke files", () => {
  it("writes strokes by creation time, the deletions and the time of writing", () => {
    const ink: PageInk = {
      strokes: [
        stroke("s2", 20, { tool: "highlighter", color: "#FFD400", width: 10 / 3, points: [] }),
        stroke("s1", 10),
      ],
      deleted: { s0: 5, s9: 7.25 },
    };
    expect(writeInkJson("pg", ink)).toBe(
      `{"pageId":"pg","strokes":[` +
        `{"id":"s1","tool":"pen","color":"#1F3A5F","w":2.5,"pts":"${le32(0.5, 1, 0.25)}","t":10},` +
        `{"id":"s2","tool":"highlighter","color":"#FFD400","w":3.3333333333333335,"pts":"","t":20}],` +
        `"deleted":{"s0":5,"s9":7.25},"updatedAt":${NOW}}`,
    );
    expect(writeInkJson("p", { strokes: [], deleted: {} })).toBe(`{"pageId":"p","strokes":[],"deleted":{},"updatedAt":${NOW}}`);
  });

  it("reads entries in file order with their defaults", () => {
    const text = JSON.stringify({
      pageId: "ignored",
      strokes: [
        { id: "b", tool: "highlighter", color: "#FFD400", w: 4, pts: le32(0.25, 0.5, 1), t: 30 },
        { id: "a", tool: "eraser", color: "", w: 0, pts: "%%", t: null },
        { id: "c", w: -1 },
        { tool: "pen" },
        { id: "" },
        7,
      ],
      deleted: { x: 5, y: "6", z: null, w: 0 },
      updatedAt: 99,
    });
    expect(readInkJson(text, "pg")).toEqual({
      strokes: [
        { id: "b", pageId: "pg", tool: "highlighter", color: "#FFD400", width: 4, points: [{ x: 0.25, y: 0.5, p: 1 }], createdAt: 30 },
        { id: "a", pageId: "pg", tool: "pen", color: "#1F3A5F", width: 2.5, points: [], createdAt: 0 },
        { id: "c", pageId: "pg", tool: "pen", color: "#1F3A5F", width: 2.5, points: [], createdAt: 0 },
      ],
      deleted: { x: 5, w: 0 },
    });
  });

  it.each([
    ["no lists at all", "{}", { strokes: [], deleted: {} }],
    ["deleted as a list", '{"strokes":{},"deleted":[5]}', { strokes: [], deleted: {} }],
  ])("reads %s as empty ink", (_, text, ink) => {
    expect(readInkJson(text, "pg")).toEqual(ink);
  });

  it.each(["", "{", "null"])("reads %j as unreadable", (text) => {
    expect(readInkJson(text, "pg")).toBeNull();
  });
});

describe("files written with a byte-order mark", () => {
  it("read as without it", () => {
    const bom = "\uFEFF";
    expect(readMetaJson(bom + '{"id":"b","title":"书"}')).toMatchObject({ id: "b", title: "书" });
    expect(readPagesJson(bom + '{"pages":[{"id":"p","kind":"blank"}]}', "b").map((p) => p.id)).toEqual(["p"]);
    expect(readInkJson(bom + '{"strokes":[{"id":"s","t":3}]}', "pg")!.strokes.map((s) => s.id)).toEqual(["s"]);
  });
});

describe("ink merge", () => {
  const ids = (ink: PageInk) => ink.strokes.map((s) => s.id);
  const b2 = stroke("b", 20, { points: [{ x: 0.9, y: 0.9, p: 0.9 }] });

  it("takes remote versions, adds remote strokes and applies deletions from either side", () => {
    const local: PageInk = { strokes: [stroke("a", 10), stroke("b", 20)], deleted: {} };
    const remote: PageInk = { strokes: [stroke("c", 15), b2], deleted: { a: 30 } };
    const merged = mergePageInk(local, remote);
    expect(merged.strokes).toEqual([stroke("c", 15), b2]);
    expect(merged.deleted).toEqual({ a: 30 });
  });

  it.each<[string, PageInk, PageInk, string[], Record<string, number>]>([
    ["a deletion at the creation time removes the stroke", { strokes: [stroke("a", 10)], deleted: {} }, { strokes: [], deleted: { a: 10 } }, [], { a: 10 }],
    ["a deletion before the creation time keeps it", { strokes: [stroke("a", 10)], deleted: {} }, { strokes: [], deleted: { a: 9 } }, ["a"], { a: 9 }],
    ["the later of two deletion times counts", { strokes: [stroke("a", 10)], deleted: { a: 5 } }, { strokes: [], deleted: { a: 12 } }, [], { a: 12 }],
    ["deletions of strokes that exist nowhere stay", { strokes: [], deleted: { gone: 3 } }, { strokes: [stroke("n", 4)], deleted: { old: 1 } }, ["n"], { gone: 3, old: 1 }],
    ["strokes are ordered by creation, ties in local-then-remote order", { strokes: [stroke("l2", 5), stroke("l1", 5)], deleted: {} }, { strokes: [stroke("r", 5), stroke("e", 1)], deleted: {} }, ["e", "l2", "l1", "r"], {}],
    ["nothing on either side", { strokes: [], deleted: {} }, { strokes: [], deleted: {} }, [], {}],
  ])("%s", (_, local, remote, kept, deleted) => {
    const merged = mergePageInk(local, remote);
    expect(ids(merged)).toEqual(kept);
    expect(merged.deleted).toEqual(deleted);
    // Which strokes survive and the deletions do not depend on the side.
    const swapped = mergePageInk(remote, local);
    expect(new Set(ids(swapped))).toEqual(new Set(kept));
    expect(swapped.deleted).toEqual(deleted);
  });

  it("stamps ink with its latest creation or deletion time", () => {
    expect(inkStamp({ strokes: [], deleted: {} })).toBe(0);
    expect(inkStamp({ strokes: [stroke("a", 10), stroke("b", 4)], deleted: { z: 7 } })).toBe(10);
    expect(inkStamp({ strokes: [stroke("a", 10)], deleted: { z: 70 } })).toBe(70);
  });

  it.each<[string, PageInk, PageInk, boolean]>([
    ["same ids, other points", { strokes: [stroke("a", 1), stroke("b", 2)], deleted: { x: 1 } }, { strokes: [b2, stroke("a", 1)], deleted: { x: 1 } }, false],
    ["another stroke count", { strokes: [stroke("a", 1)], deleted: {} }, { strokes: [], deleted: {} }, true],
    ["another stroke id", { strokes: [stroke("a", 1)], deleted: {} }, { strokes: [stroke("b", 1)], deleted: {} }, true],
    ["another deletion id", { strokes: [], deleted: { x: 1 } }, { strokes: [], deleted: { y: 1 } }, true],
    ["one more deletion", { strokes: [], deleted: { x: 1 } }, { strokes: [], deleted: { x: 1, y: 2 } }, true],
    ["another deletion time", { strokes: [], deleted: { x: 1 } }, { strokes: [], deleted: { x: 2 } }, true],
  ])("inkDiffers: %s", (_, a, b, differs) => {
    expect(inkDiffers(a, b)).toBe(differs);
    expect(inkDiffers(b, a)).toBe(differs);
  });
});

describe("data URLs", () => {
  it.each([
    ["data:image/png;base64,iVBO", { mime: "image/png", bytes: [0x89, 0x50, 0x4e] }],
    ["data:;base64,/9j/\n", { mime: "image/jpeg", bytes: [0xff, 0xd8, 0xff] }],
    ["data:,a%20%E5%A2%A8\nb", { mime: "image/jpeg", bytes: [...Buffer.from("a 墨\nb")] }],
    ["data:text/plain,", { mime: "text/plain", bytes: [] }],
  ])("reads %j", (text, expected) => {
    const parsed = parseDataUrl(text);
    expect(parsed && { mime: parsed.mime, bytes: [...parsed.bytes] }).toEqual(expected);
  });

  it.each(["data:text/plain;charset=utf-8,x", "data:image/png;base64,!!", "data:,%E4%B9", "http://x/y.png", "data:image/png"])(
    "refuses %j",
    (text) => {
      expect(parseDataUrl(text)).toBeNull();
    },
  );

  it("writes a data URL, JPEG unless told", () => {
    expect(toDataUrl(new Uint8Array([0xff, 0xd8]))).toBe("data:image/jpeg;base64,/9g=");
    expect(toDataUrl(new Uint8Array([]), "image/png")).toBe("data:image/png;base64,");
  });
});

describe("the one-PDF rule", () => {
  const pdf = (order: number, assetId?: string, pdfPage?: number) => page({ id: `p${order}`, order, kind: "pdf", assetId, pdfPage });
  it.each<[string, Page[], string | undefined, string | undefined]>([
    ["one PDF with blank and image pages", [pdf(0, "A", 1), page({ id: "i", order: 1, kind: "image", assetId: "I" }), pdf(2, "A", 2)], "A", undefined],
    ["no pages", [], undefined, undefined],
    ["two PDFs", [pdf(0, "A", 1), pdf(1, "B", 1)], undefined, SEVERAL_PDFS_TEXT],
    ["a PDF page without asset", [pdf(0, "A", 1), pdf(1, "", 2)], "A", "第 2 页缺少 PDF 源"],
    ["a PDF page without page number", [pdf(0, "A", 1), pdf(3, "A")], "A", "第 4 页缺少页码"],
    ["a PDF page with page number 0", [pdf(0, "A", 0)], "A", "第 1 页缺少页码"],
    ["an image page without asset", [page({ id: "i", order: 4, kind: "image" }), pdf(0, "A", 1), pdf(1, "B", 1)], undefined, "第 5 页缺少图片"],
  ])("%s", (_, pages, single, problem) => {
    expect(singlePdfAsset(pages)).toBe(single);
    expect(nasFormatProblem(pages)).toBe(problem);
  });
});

describe("ids from the NAS", () => {
  it.each([
    ["book_lq2x_1_abcde", true],
    ["书 一", true],
    ["a.b", true],
    ["...", true],
    ["", false],
    [".", false],
    ["..", false],
    ["a/b", false],
    ["a\\b", false],
    ["a\nb", false],
    ["a\u0000", false],
    ["a\u007f", false],
    ["a\u0085", false],
  ])("%j is safe: %s", (id, safe) => {
    expect(isSafeNasId(id)).toBe(safe);
  });
});
