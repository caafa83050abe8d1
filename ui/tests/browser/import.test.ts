import { afterEach, describe, expect, it, vi } from "vitest";
import { appendToBook, createNotebook, importAsNewBook, ingestFiles, type ImportProgress } from "../../import";
import { openPdfDocumentCount, rendererFor } from "../../render";
import { dumpAll, getAsset, getBook, listPages, sourceOf, updateBook } from "../../store";
import { fixtureFile } from "./fixtures";

afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

function recorder() {
  const seen: ImportProgress[] = [];
  return { seen, report: (p: ImportProgress) => seen.push({ ...p }) };
}

function progressText(p: ImportProgress): string {
  return p.total === undefined ? p.stage : `${p.stage} ${p.current}/${p.total}`;
}

describe("importing a PDF as a new book", () => {
  it("reports every stage in order and stores one asset and a page per PDF page at its own size", async () => {
    const pdf = await fixtureFile("three.pdf", "Three Pages.pdf");
    const { seen, report } = recorder();
    const bookId = await importAsNewBook([pdf], report);

    expect(seen.map(progressText)).toEqual([
      "正在解析文件",
      "正在读取文件 1/1",
      "正在生成封面",
      "正在读取版面 1/3",
      "正在读取版面 2/3",
      "正在读取版面 3/3",
      "完成 3/3",
    ]);

    const book = await getBook(bookId);
    expect(book).toMatchObject({ title: "Three Pages", pageCount: 3, lastPageOrder: 0 });
    expect(book?.coverThumb).toMatch(/^data:image\/jpeg;base64,/);

    const pages = await listPages(bookId);
    const assetId = pages[0].assetId!;
    expect(pages.map(({ order, kind, pdfPage, width, height, assetId: a }) => ({ order, kind, pdfPage, width, height, same: a === assetId }))).toEqual([
      { order: 0, kind: "pdf", pdfPage: 1, width: 595, height: 842, same: true },
      { order: 1, kind: "pdf", pdfPage: 2, width: 612, height: 792, same: true },
      // 400 × 300 with /Rotate 90.
      { order: 2, kind: "pdf", pdfPage: 3, width: 300, height: 400, same: true },
    ]);
    expect(Object.keys(pages[0]).sort()).toEqual(["assetId", "bookId", "height", "id", "kind", "order", "pdfPage", "width"]);

    const asset = await getAsset(assetId);
    expect(asset).toMatchObject({ mime: "application/pdf", name: "Three Pages.pdf", size: pdf.size });
    expect(new Uint8Array(await asset!.blob.arrayBuffer())).toEqual(new Uint8Array(await pdf.arrayBuffer()));
  });

  it("keeps mixed files in order in groups, titled and covered by the first PDF", async () => {
    const files = [await fixtureFile("a.pdf"), await fixtureFile("b.png"), await fixtureFile("c.pdf")];
    const { seen, report } = recorder();
    const result = await ingestFiles(files, report);
    expect(result.title).toBe("a");
    expect(result.pages.map((p) => [p.source.type, p.width, p.height])).toEqual([
      ["pdf", 300, 400],
      ["image", 40, 30],
      ["pdf", 500, 500],
      ["pdf", 500, 500],
    ]);
    expect(result.assets.map((a) => [a.name, a.mime])).toEqual([
      ["a.pdf", "application/pdf"],
      ["b.png", "image/png"],
      ["c.pdf", "application/pdf"],
    ]);
    // Each PDF group tries for a cover until one has it: a.pdf's group and c.pdf's group.
    expect(seen.map(progressText)).toEqual([
      "正在读取文件 1/1",
      "正在生成封面",
      "正在读取版面 1/1",
      "正在处理图片 1/1",
      "正在读取文件 1/1",
      "正在生成封面",
      "正在读取版面 1/2",
      "正在读取版面 2/2",
    ]);
    // The whole import's share only grows: a group's stage starting over does not take it back.
    const fractions = seen.map((p) => p.fraction!);
    expect(fractions).toEqual([...fractions].sort((a, b) => a - b));
    expect(fractions[0]).toBe(0);
    expect(fractions.at(-1)).toBeCloseTo(2 / 3 + 1 / 6, 6);
    const aCover = result.coverThumb;
    expect(aCover).toMatch(/^data:image\/jpeg;base64,/);
    const alone = await ingestFiles([await fixtureFile("c.pdf")]);
    expect(aCover).not.toBe(alone.coverThumb);
  });

  it("takes the cover from a later PDF when the first one's cannot be made", async () => {
    const encode = vi.spyOn(HTMLCanvasElement.prototype, "toDataURL");
    encode.mockImplementationOnce(() => {
      throw new Error("encoder gone");
    });
    const files = [await fixtureFile("a.pdf"), await fixtureFile("b.png"), await fixtureFile("c.pdf")];
    const result = await ingestFiles(files);
    const fromC = (await ingestFiles([await fixtureFile("c.pdf")])).coverThumb;
    expect(result.coverThumb).toBe(fromC);
  });

  it("titles images by file or by count and gives them no cover", async () => {
    const one = await ingestFiles([await fixtureFile("d.jpg", "photo.JPG")]);
    expect([one.title, one.coverThumb, one.pages[0].width, one.pages[0].height]).toEqual(["photo", undefined, 64, 48]);
    const two = await ingestFiles([await fixtureFile("b.png"), await fixtureFile("d.jpg")]);
    expect(two.title).toBe("图片册 2 张");
    const untyped = new File([await (await fixtureFile("b.png")).arrayBuffer()], "scan.png");
    expect((await ingestFiles([untyped])).assets[0].mime).toBe("image/jpeg");
  });

  it("changes nothing when a file cannot be taken or read", async () => {
    // Names of this test's own, so records other test files store meanwhile do not count.
    const probe = `probe-${Math.random().toString(36).slice(2)}`;
    const stored = async () => {
      const dump = await dumpAll();
      return [...dump.books.map((b) => b.title), ...dump.assets.map((a) => a.name)].filter((name) => name.startsWith(probe));
    };
    const read = vi.spyOn(Blob.prototype, "arrayBuffer");
    const text = new File(["hello"], `${probe}.txt`, { type: "text/plain" });
    await expect(importAsNewBook([await fixtureFile("a.pdf", `${probe}.pdf`), text])).rejects.toThrow(`暂不支持这种格式：${probe}.txt`);
    expect(read).not.toHaveBeenCalled();
    read.mockRestore();

    const brokenImage = new File(["not an image"], `${probe}-broken.png`, { type: "image/png" });
    await expect(importAsNewBook([await fixtureFile("a.pdf", `${probe}.pdf`), brokenImage])).rejects.toThrow("图片读取失败");
    await expect(importAsNewBook([await fixtureFile("damaged.pdf", `${probe}-damaged.pdf`)])).rejects.toThrow();
    await expect(importAsNewBook([await fixtureFile("locked.pdf", `${probe}-locked.pdf`)])).rejects.toThrow();
    expect(await stored()).toEqual([]);
  });
});

describe("cancelling an import", () => {
  it.each([
    ["between files", "正在读取文件", 2],
    ["between pages", "正在读取版面", 2],
  ])("stops %s, stores nothing and closes what it opened", async (_, stage, at) => {
    const probe = `probe-${Math.random().toString(36).slice(2)}`;
    const before = openPdfDocumentCount();
    const controller = new AbortController();
    const files = [await fixtureFile("a.pdf", `${probe}-a.pdf`), await fixtureFile("c.pdf", `${probe}-c.pdf`)];
    const report = (p: ImportProgress) => {
      if (p.stage === stage && p.current === at) controller.abort();
    };
    await expect(importAsNewBook(files, report, controller.signal)).rejects.toHaveProperty("name", "AbortError");
    const dump = await dumpAll();
    expect([...dump.books.map((b) => b.title), ...dump.assets.map((a) => a.name)].filter((n) => n.startsWith(probe))).toEqual([]);
    await expect.poll(() => openPdfDocumentCount()).toBe(before);
  });
});

describe("documents of failed imports", () => {
  it.each([
    ["a PDF before a broken image", ["a.pdf", "broken.png"], "图片读取失败"],
    // pdf.js's own errors: what the user sees for a PDF that does not open.
    ["a PDF before a damaged one in the same group", ["a.pdf", "damaged.pdf"], "Invalid PDF structure"],
    ["a locked PDF", ["locked.pdf"], "No password given"],
    ["a PDF group before a damaged PDF group", ["c.pdf", "b.png", "damaged.pdf"], "Invalid PDF structure"],
  ])("closes every document opened for %s", async (_, names, message) => {
    const before = openPdfDocumentCount();
    const files = await Promise.all(
      names.map((name) => (name === "broken.png" ? new File(["not an image"], name, { type: "image/png" }) : fixtureFile(name))),
    );
    await expect(importAsNewBook(files)).rejects.toThrow(message);
    await expect.poll(() => openPdfDocumentCount()).toBe(before);
  });

  it("keeps a finished import's document open for the reader", async () => {
    const before = openPdfDocumentCount();
    const bookId = await importAsNewBook([await fixtureFile("c.pdf")]);
    expect(openPdfDocumentCount()).toBe(before + 1);
    const [first] = await listPages(bookId);
    const source = sourceOf(first);
    const canvas = document.createElement("canvas");
    await rendererFor(source).draw(source, await getAsset(first.assetId!), { canvas, width: 100, height: 100, dpr: 1 });
    // The draw found the document open: no second opening.
    expect(openPdfDocumentCount()).toBe(before + 1);
    expect(canvas.width).toBe(100);
  });
});

describe("appending to a book", () => {
  async function orders(bookId: string) {
    return (await listPages(bookId)).map((p) => `${p.order}:${p.kind}`);
  }

  it("inserts at the clamped position, renumbers every page and counts them", async () => {
    const bookId = await createNotebook(2);
    const original = (await listPages(bookId)).map((p) => p.id);

    const { seen, report } = recorder();
    expect(await appendToBook(bookId, [await fixtureFile("a.pdf")], 0, report)).toMatchObject({ added: 1, firstOrder: 0 });
    expect(seen.map(progressText)).toEqual([
      "正在解析文件",
      "正在读取文件 1/1",
      "正在生成封面",
      "正在读取版面 1/1",
      "完成 1/1",
    ]);
    expect(await orders(bookId)).toEqual(["0:pdf", "1:blank", "2:blank"]);

    expect(await appendToBook(bookId, [await fixtureFile("b.png"), await fixtureFile("d.jpg")], 99)).toMatchObject({ added: 2, firstOrder: 3 });
    expect(await orders(bookId)).toEqual(["0:pdf", "1:blank", "2:blank", "3:image", "4:image"]);

    expect(await appendToBook(bookId, [await fixtureFile("c.pdf")], -3)).toMatchObject({ added: 2, firstOrder: 0 });
    expect(await orders(bookId)).toEqual(["0:pdf", "1:pdf", "2:pdf", "3:blank", "4:blank", "5:image", "6:image"]);

    expect(await appendToBook(bookId, [await fixtureFile("b.png")], 4)).toMatchObject({ added: 1, firstOrder: 4 });
    const pages = await listPages(bookId);
    expect(pages.map((p) => p.order)).toEqual([0, 1, 2, 3, 4, 5, 6, 7]);
    // The notebook's own pages keep their ids and their relative order.
    expect(pages.filter((p) => p.kind === "blank").map((p) => p.id)).toEqual(original);
    expect(pages[4].kind).toBe("image");
    expect((await getBook(bookId))?.pageCount).toBe(8);
  });

  it("gives a notebook the first appended PDF's cover and keeps a cover it has", async () => {
    const bookId = await createNotebook(1);
    await appendToBook(bookId, [await fixtureFile("b.png")], 1);
    expect((await getBook(bookId))?.coverThumb).toBeUndefined();
    await appendToBook(bookId, [await fixtureFile("a.pdf")], 1);
    const cover = (await getBook(bookId))?.coverThumb;
    expect(cover).toMatch(/^data:image\/jpeg;base64,/);
    await appendToBook(bookId, [await fixtureFile("c.pdf")], 0);
    expect((await getBook(bookId))?.coverThumb).toBe(cover);
  });

  it("refuses a book that is gone and leaves a book unchanged when the files fail", async () => {
    await expect(appendToBook("book_missing", [await fixtureFile("a.pdf")], 0)).rejects.toThrow("这本书已经不在了");
    const bookId = await createNotebook(2);
    await updateBook(bookId, { lastPageOrder: 1 });
    const before = [await getBook(bookId), await listPages(bookId)];
    await expect(appendToBook(bookId, [new File(["x"], "x.docx")], 0)).rejects.toThrow("暂不支持这种格式：x.docx");
    await expect(appendToBook(bookId, [], 0)).rejects.toThrow("没有选择文件");
    await expect(appendToBook(bookId, [await fixtureFile("a.pdf"), new File(["bad"], "bad.png", { type: "image/png" })], 0)).rejects.toThrow(
      "图片读取失败",
    );
    expect([await getBook(bookId), await listPages(bookId)]).toEqual(before);
  });
});
