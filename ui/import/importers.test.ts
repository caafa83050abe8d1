import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// pdf.js needs a newer Node than the unit tests run on; PDF and image reading
// are covered in the browser tests, so here the renderers only have to exist.
vi.mock("../render", () => ({
  imageSize: vi.fn(async () => ({ width: 10, height: 10 })),
  pdfCoverThumb: vi.fn(async () => undefined),
  pdfDocumentFor: vi.fn(async () => ({ numPages: 1 })),
  pdfPageCount: vi.fn(async () => 1),
  pdfPageSize: vi.fn(async () => ({ width: 10, height: 10 })),
  releasePdfDocument: vi.fn(),
}));

type ImportModule = typeof import("./index");
type StoreModule = typeof import("../store");
let imp: ImportModule;
let store: StoreModule;

// A fresh database and fresh modules per test, so the store's shared
// connection never carries one test's records into the next.
beforeEach(async () => {
  globalThis.indexedDB = new IDBFactory();
  vi.resetModules();
  store = await import("../store");
  imp = await import("./index");
});

afterEach(() => vi.restoreAllMocks());

function file(name: string, type = ""): File {
  return new File(["x"], name, { type });
}

describe("titleFromFileName", () => {
  it.each([
    ["report.pdf", "report"],
    ["report.final.pdf", "report.final"],
    ["photo.JPG", "photo"],
    [".pdf", "未命名"],
    ["", "未命名"],
    ["  spaced name .pdf", "spaced name"],
    ["no-extension", "no-extension"],
    ["trailing.", "trailing."],
    ["   .png", "未命名"],
    ["读书笔记.pdf", "读书笔记"],
  ])("%j → %j", (name, title) => {
    expect(imp.titleFromFileName(name)).toBe(title);
  });
});

describe("importerFor", () => {
  it.each([
    ["a.pdf", "", "pdf"],
    ["A.PDF", "", "pdf"],
    ["scan", "application/pdf", "pdf"],
    ["scan.pdf", "image/png", "pdf"],
    ["p.png", "", "image"],
    ["p.JPEG", "", "image"],
    ["p.jpg", "", "image"],
    ["p.webp", "", "image"],
    ["p.gif", "", "image"],
    ["p.bmp", "", "image"],
    ["p.avif", "", "image"],
    ["camera-raw", "image/heic", "image"],
    ["notes.txt", "text/plain", undefined],
    ["p.tiff", "", undefined],
    ["png", "", undefined],
    ["pdf", "", undefined],
  ])("%j of type %j → %s", (name, type, id) => {
    expect(imp.importerFor(file(name, type))?.id).toBe(id);
  });

  it("lists the importers in the order they are tried", () => {
    expect(imp.importers.map((i) => [i.id, i.label])).toEqual([
      ["pdf", "PDF"],
      ["image", "图片"],
    ]);
  });
});

describe("groupFiles", () => {
  it("cuts runs of the same importer in file order", () => {
    const files = [file("a.pdf"), file("b.png"), file("c.jpg"), file("d.pdf"), file("e.PDF")];
    const groups = imp.groupFiles(files);
    expect(groups.map((g) => [g.importer.id, g.files.map((f) => f.name)])).toEqual([
      ["pdf", ["a.pdf"]],
      ["image", ["b.png", "c.jpg"]],
      ["pdf", ["d.pdf", "e.PDF"]],
    ]);
  });

  it.each([
    [file("notes.txt", "text/plain"), "暂不支持这种格式：notes.txt"],
    [file("", "text/plain"), "暂不支持这种格式：text/plain"],
    [file(""), "暂不支持这种格式：未知文件"],
  ])("refuses an unsupported file, naming it: %#", (bad, message) => {
    expect(() => imp.groupFiles([file("a.pdf"), bad, file("b.pdf")])).toThrow(message);
  });
});

describe("ingestFiles", () => {
  it("refuses an empty choice", async () => {
    await expect(imp.ingestFiles([])).rejects.toThrow("没有选择文件");
  });

  it("refuses an unsupported file before reading any file or reporting progress", async () => {
    const read = vi.spyOn(Blob.prototype, "arrayBuffer");
    const progress = vi.fn();
    await expect(imp.ingestFiles([file("a.pdf"), file("notes.txt", "text/plain")], progress)).rejects.toThrow(
      "暂不支持这种格式：notes.txt",
    );
    expect(read).not.toHaveBeenCalled();
    expect(progress).not.toHaveBeenCalled();
  });
});

describe("notebooks and blank pages", () => {
  it.each([
    [0, 1],
    [1, 1],
    [3.7, 3],
    [200, 200],
    [250, 200],
    [-4, 1],
    [Number.NaN, 1],
  ])("createNotebook(%s) makes %s ruled A4 pages", async (count, pages) => {
    const id = await imp.createNotebook(count);
    const book = await store.getBook(id);
    expect(book).toMatchObject({ title: "新笔记", coverColor: "#4A3B4F", pageCount: pages, lastPageOrder: 0 });
    expect(book?.coverThumb).toBeUndefined();
    const stored = await store.listPages(id);
    expect(stored.map((p) => p.order)).toEqual(Array.from({ length: pages }, (_, i) => i));
    for (const page of stored) {
      expect(page).toEqual({ id: page.id, bookId: id, order: page.order, kind: "blank", pattern: "ruled", width: 794, height: 1123 });
    }
  });

  it("names a notebook and colours it by its title", async () => {
    const id = await imp.createNotebook(undefined, "abc");
    expect(await store.getBook(id)).toMatchObject({ title: "abc", coverColor: "#2E4057", pageCount: 1 });
  });

  it("makes a blank page without storing it", async () => {
    const page = imp.newBlankPage("book_x", 7);
    expect(page).toEqual({ id: page.id, bookId: "book_x", order: 7, kind: "blank", pattern: "ruled", width: 794, height: 1123 });
    expect(page.id.startsWith("page_")).toBe(true);
    expect(imp.newBlankPage("book_x", 0, "grid").pattern).toBe("grid");
    expect(await store.listPages("book_x")).toEqual([]);
  });

  it("makes a new book record with the given cover, or none", () => {
    const before = Date.now();
    const book = imp.newBook("新笔记", 4, "data:image/jpeg;base64,AAAA");
    expect(book).toMatchObject({ title: "新笔记", coverColor: "#4A3B4F", pageCount: 4, lastPageOrder: 0, coverThumb: "data:image/jpeg;base64,AAAA" });
    expect(book.id.startsWith("book_")).toBe(true);
    expect(book.createdAt).toBe(book.updatedAt);
    expect(book.createdAt).toBeGreaterThanOrEqual(before);
    expect("coverThumb" in imp.newBook("x", 1)).toBe(false);
  });

  it("refuses to append to a book that is gone, before reading anything", async () => {
    const progress = vi.fn();
    await expect(imp.appendToBook("book_gone", [file("a.pdf")], 0, progress)).rejects.toThrow("这本书已经不在了");
    expect(progress).not.toHaveBeenCalled();
  });
});
