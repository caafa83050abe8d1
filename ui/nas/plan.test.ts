import { describe, expect, it } from "vitest";
import type { Page } from "../store";
import { planLibrary, planPage, planPageList, type LibraryInput, type LibraryPlan, type PageInput, type PagePlan } from "./plan";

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
