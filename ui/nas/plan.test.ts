import { describe, expect, it } from "vitest";
import type { Page, Tombstone } from "../store";
import {
  assetsNeeded,
  bookCounts,
  imagesToSend,
  inkPagesOf,
  missingAssetText,
  pagesDeletedHere,
  pdfToSend,
  planLibrary,
  planPage,
  planPageList,
  recordsAfter,
  sendsBookAgain,
  type LibraryInput,
  type LibraryPlan,
  type PageInput,
  type PageOutcome,
  type PagePlan,
} from "./plan";

const none: LibraryInput = { remoteBooks: [], markers: new Set(), localBooks: [], localDeleted: [], gone: {} };
const library = (fields: Partial<LibraryInput>) => planLibrary({ ...none, ...fields });
const empty: LibraryPlan = { unmark: [], purge: [], markDeleted: [], upload: [], download: [], sync: [], gone: {} };

describe("the library plan", () => {
  // Each case is also run with the two sides swapped: what one side has alone
  // the other receives, and a deletion on either side goes to the other.
  it.each<[string, Partial<LibraryInput>, Partial<LibraryPlan>, Partial<LibraryInput>, Partial<LibraryPlan>]>([
    ["a book on one side only", { localBooks: ["a"] }, { upload: ["a"] }, { remoteBooks: ["a"] }, { download: ["a"] }],
    [
      "a book deleted on one side and kept on the other",
      { remoteBooks: ["a"], localDeleted: ["a"] },
      { markDeleted: ["a"] },
      { localBooks: ["a"], remoteBooks: ["a"], markers: new Set(["a"]) },
      { purge: ["a"] },
    ],
    [
      "a book deleted on one side that the other never had",
      { localDeleted: ["a"] },
      {},
      { remoteBooks: ["a"], markers: new Set(["a"]) },
      {},
    ],
  ])("%s", (_what, here, plan, there, swapped) => {
    expect(library(here)).toEqual({ ...empty, ...plan });
    expect(library(there)).toEqual({ ...empty, ...swapped });
  });

  it.each<[string, Partial<LibraryInput>, Partial<LibraryPlan>]>([
    ["on both sides", { localBooks: ["a"], remoteBooks: ["a"] }, { sync: ["a"] }],
    ["nowhere but a marker", { markers: new Set(["a"]) }, {}],
    [
      "brought back here by a restore after it went: the marker is withdrawn and the book syncs",
      { localBooks: ["a"], remoteBooks: ["a"], markers: new Set(["a"]), gone: { a: 5 } },
      { unmark: ["a"], sync: ["a"], gone: { a: 5 } },
    ],
    [
      "brought back here, its folder gone from the NAS: sent again once the marker is withdrawn",
      { localBooks: ["a"], markers: new Set(["a"]), gone: { a: 5 } },
      { unmark: ["a"], upload: ["a"], gone: { a: 5 } },
    ],
    ["a deletion that is over (no marker) is forgotten", { gone: { a: 5 } }, {}],
    [
      "a deleted book the NAS still lists is not received",
      { remoteBooks: ["a", "b"], localDeleted: ["a"], markers: new Set(["a"]) },
      { download: ["b"] },
    ],
    ["books keep the order they are given", { localBooks: ["c", "a", "b"] }, { upload: ["c", "a", "b"] }],
  ])("a book %s", (_what, input, plan) => {
    expect(library(input)).toEqual({ ...empty, ...plan });
  });
});

const page = (id: string, order: number): Page => ({ id, bookId: "b", order, kind: "blank", pattern: "ruled", width: 1, height: 1 });
const ids = (pages: Page[]) => pages.map((p) => p.id);

describe("the page-list plan", () => {
  it.each<[string, Page[], Page[], string[], string[], boolean, boolean]>([
    ["the same lists", [page("a", 0), page("b", 1)], [page("a", 0), page("b", 1)], [], ["a", "b"], false, false],
    ["a page added here", [page("a", 0), page("n", 1)], [page("a", 0)], [], ["a", "n"], true, false],
    ["a page added there", [page("a", 0)], [page("a", 0), page("n", 1)], [], ["a", "n"], false, true],
    ["a page deleted here", [page("a", 0)], [page("a", 0), page("d", 1)], ["d"], ["a"], true, false],
    ["an order changed here", [page("b", 0), page("a", 1)], [page("a", 0), page("b", 1)], [], ["b", "a"], true, false],
  ])("%s", (_what, local, remote, deleted, merged, send, store) => {
    const plan = planPageList(local, remote, new Set(deleted));
    expect([ids(plan.merged), plan.send, plan.store]).toEqual([merged, send, store]);
  });
});

describe("the page plan", () => {
  const record = { mtime: 1000, stamp: 50, size: 300, print: "p", tag: '"t1"' };
  const file = { modified: 1000, size: 300, etag: '"t1"' };
  const base: PageInput = { file, record, localStamp: 50, localPrint: "p", hasInk: true };
  const at = (fields: Partial<PageInput>) => planPage({ ...base, ...fields });

  it.each<[string, Partial<PageInput>, PagePlan]>([
    ["nothing changed", {}, { action: "skip", read: false }],
    ["ink drawn here", { localStamp: 60 }, { action: "push", read: true }],
    ["ink merged in from a tablet whose clock runs ahead, then drawn here (the print changes, not the stamp)", { localPrint: "q" }, { action: "push", read: true }],
    ["the file rewritten there", { file: { ...file, modified: 2000 } }, { action: "pull", read: true }],
    ["the file rewritten there in the same second, with another length", { file: { ...file, size: 310 } }, { action: "pull", read: true }],
    ["the file rewritten there in the same second with the same length (its tag shows it)", { file: { ...file, etag: '"t2"' } }, { action: "pull", read: true }],
    ["both sides changed", { localStamp: 60, file: { ...file, modified: 2000 } }, { action: "merge", read: true }],
    ["a server that lists no lengths", { file: { ...file, size: 0, etag: undefined } }, { action: "skip", read: false }],
    ["a recorded file missing from the listing, with ink here: read, and sent again", { file: undefined }, { action: "push", read: true }],
    ["a recorded file gone from the NAS, without ink here", { file: undefined, hasInk: false }, { action: "skip", read: false }],
    ["a page never synced, no file and no ink", { file: undefined, record: undefined, hasInk: false }, { action: "push", read: false }],
    ["a page never synced, with a file", { record: undefined }, { action: "merge", read: true }],
  ])("%s", (_what, fields, plan) => {
    expect(at(fields)).toEqual(plan);
  });

  // Swapped sides: a change on one side alone is a push one way and a pull the other.
  it("a change on one side only is sent there, and the same change on the other side is taken from there", () => {
    expect(at({ localStamp: 60 }).action).toBe("push");
    expect(at({ file: { ...file, modified: 1001 } }).action).toBe("pull");
  });
});

describe("a book's page list and its files", () => {
  const pdf = (id: string, order: number, assetId = "pdf1"): Page => ({ ...page(id, order), kind: "pdf", assetId, pdfPage: order + 1 });
  const image = (id: string, order: number): Page => ({ ...page(id, order), kind: "image", assetId: `img-${id}` });

  it("is sent again whole when the NAS's list is gone, never when this side has no pages", () => {
    expect([sendsBookAgain([page("a", 0)], []), sendsBookAgain([], []), sendsBookAgain([], [page("a", 0)])]).toEqual([true, false, false]);
  });

  it("counts as deleted here only the pages with a tombstone that are not stored again", () => {
    const tomb = (kind: Tombstone["kind"], targetId: string) => ({ kind, targetId }) as Tombstone;
    expect([...pagesDeletedHere([tomb("page", "d"), tomb("page", "back"), tomb("stroke", "s")], [page("back", 0)])]).toEqual(["d"]);
  });

  it.each<[string, Page[], Page[], string[], string | undefined]>([
    ["every asset here", [image("a", 0), pdf("b", 1)], [], ["img-a", "pdf1"], undefined],
    ["an image lost here", [image("a", 0), pdf("b", 1)], [], ["pdf1"], "第 1 页的图片丢了"],
    ["the PDF lost here", [image("a", 0), pdf("b", 1)], [], ["img-a"], "PDF 源文件丢了，先在本地重新导入"],
    ["a lost asset the NAS already has", [image("a", 0)], [image("a", 0)], [], undefined],
  ])("is kept from the NAS while an asset it needs is missing here: %s", (_what, merged, remote, present, text) => {
    expect(missingAssetText(assetsNeeded(merged, remote), new Set(present))).toBe(text);
  });

  it("takes the PDF along only when the NAS's list had none of its pages, and the images the NAS lacks", () => {
    expect([pdfToSend([pdf("a", 0)], []), pdfToSend([pdf("a", 0), pdf("b", 1)], [pdf("a", 0)]), pdfToSend([page("a", 0)], [])]).toEqual(["pdf1", undefined, undefined]);
    expect(ids(imagesToSend([image("a", 0), image("b", 1), page("c", 2)], new Set(["a.bin"])))).toEqual(["b"]);
  });

  it("exchanges ink for every page unless the NAS did not take the list: then only for the pages it has", () => {
    const merged = [page("a", 0), page("n", 1)];
    expect(ids(inkPagesOf(merged, [page("a", 0)], { sent: true }) as Page[])).toEqual(["a", "n"]);
    expect(ids(inkPagesOf(merged, [page("a", 0)], { sent: false }) as Page[])).toEqual(["a", "n"]);
    expect(ids(inkPagesOf(merged, [page("a", 0)], { sent: false, problem: "x" }) as Page[])).toEqual(["a"]);
  });
});

describe("a book's ink exchange, once over", () => {
  const done = (action: PageOutcome["action"], more: Partial<PageOutcome> = {}): PageOutcome => ({ action, stamp: 7, print: "q", ...more });

  it("counts each page by what it did, and reports the list's problem, else the first unreadable page, else a missing PDF", () => {
    const pages = [page("a", 0), page("b", 1), page("c", 2), page("d", 3)];
    const outcomes: Array<[Page, PageOutcome]> = [
      [pages[0]!, done("merge")],
      [pages[1]!, done("pull", { unreadable: true })],
      [pages[2]!, done("push")],
      [pages[3]!, done("pull")],
    ];
    expect(bookCounts(outcomes, undefined, true, 2)).toEqual({ merged: 1, pushed: 1, pulled: 1, dropped: 2, problem: "NAS 上第 2 页的笔迹文件读不出来，这一页先不同步" });
    expect(bookCounts(outcomes, "list", true, 0).problem).toBe("list");
    expect(bookCounts([], undefined, true, 0).problem).toBe("PDF 下载失败");
    expect(bookCounts([], undefined, false, 0)).toEqual({ merged: 0, pushed: 0, pulled: 0, dropped: 0 });
  });

  it("records a written file with its new listing, any other with the one the run decided on, and leaves an unreadable page's record", () => {
    const before = { mtime: 1, stamp: 1, size: 10, print: "p" };
    const listed = new Map([["w", { modified: 100, size: 5 }], ["r", { modified: 100, size: 5, etag: '"e"' }], ["u", { modified: 100, size: 5 }]]);
    const after = new Map([["w", { modified: 200, size: 6 }], ["r", { modified: 300, size: 9 }], ["u", { modified: 300, size: 9 }]]);
    const outcomes = new Map([
      ["w", done("push", { written: true, size: 6 })],
      ["r", done("pull", { size: 5 })],
      ["u", done("pull", { unreadable: true })],
      ["none", done("skip")],
    ]);
    expect(recordsAfter(outcomes, listed, after, { w: before, u: before })).toEqual({
      w: { mtime: 200, stamp: 7, size: 6, print: "q" },
      r: { mtime: 100, stamp: 7, size: 5, print: "q", tag: '"e"' },
    });
  });
});

describe("the per-page sync records", () => {
  it("are read once from the maps older versions kept, which the first save clears", async () => {
    const { loadPageRecords, savePageRecords } = await import("./records");
    const meta = new Map<string, unknown>([
      ["nas.pageMarks", { p1: [1000, 50], p2: [2000, 60] }],
      ["nas.pageSizes", { p1: 300, gone: 9 }],
      ["nas.pagePrints", { p1: "x", p2: "y" }],
    ]);
    const store = { getMeta: async <T>(key: string) => meta.get(key) as T | undefined, setMeta: async (key: string, value: unknown) => void meta.set(key, value) };
    const records = await loadPageRecords(store);
    expect(records).toEqual({ p1: { mtime: 1000, stamp: 50, size: 300, print: "x" }, p2: { mtime: 2000, stamp: 60, print: "y" } });
    await savePageRecords(store, records);
    expect(meta.get("nas.pageRecords")).toEqual(records);
    expect([meta.get("nas.pageMarks"), meta.get("nas.pageSizes"), meta.get("nas.pagePrints")]).toEqual([undefined, undefined, undefined]);
    expect(await loadPageRecords(store)).toEqual(records);
  });
});
