import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Book, Page, Stroke } from "../store";
import type { ImportedPage } from "../import";
import { freshModules } from "../tests/support/freshModules";

// The files' contents are beside the point here: reading them yields two blank
// pages, once the test lets it finish. No PDF is drawn.
const reading = vi.hoisted(() => ({ started: false, finish: () => {} }));
vi.mock("../render", () => ({}));
vi.mock("../import/importers", () => ({
  ingestFiles: vi.fn(async () => {
    reading.started = true;
    await new Promise<void>((resolve) => (reading.finish = resolve));
    const blank: ImportedPage = { source: { type: "blank", pattern: "ruled" }, width: 794, height: 1123 };
    return { title: "附页", pages: [blank, blank], assets: [] };
  }),
}));

type Store = typeof import("../store");
type Session = typeof import("./session");
let store: Store;
let session: Session;

beforeEach(async () => {
  [store, session] = await freshModules(() => Promise.all([import("../store"), import("./session")]));
});

afterEach(() => {
  vi.restoreAllMocks();
});

function book(id: string, pageCount: number): Book {
  return { id, title: id, coverColor: "#3E5C4B", createdAt: 1, updatedAt: 1, lastPageOrder: 0, pageCount };
}

function page(id: string, bookId: string, order: number): Page {
  return { id, bookId, order, kind: "blank", pattern: "ruled", width: 794, height: 1123 };
}

function stroke(id: string, pageId: string): Stroke {
  return { id, pageId, tool: "pen", color: "#1F3A5F", width: 2.5, points: [{ x: 0.1, y: 0.1, p: 0.5 }], createdAt: 5 };
}

async function openAt(pageIds: string[], index: number) {
  await store.putBook(book("b1", pageIds.length));
  await store.putPages(pageIds.map((id, order) => page(id, "b1", order)));
  const reader = new session.ReaderSession("b1", index);
  await reader.open();
  return reader;
}

/** Calls `then` as soon as the next read of a book's page list has its answer. */
function onNextPageListRead(then: () => void) {
  const getAll = IDBIndex.prototype.getAll;
  const spy = vi.spyOn(IDBIndex.prototype, "getAll").mockImplementation(function (this: IDBIndex, ...args) {
    const request = getAll.apply(this, args);
    if (this.name === "by-book") {
      spy.mockRestore();
      request.addEventListener("success", then);
    }
    return request;
  });
}

/** Page removals that wait for `letGo`: before the store starts them, or before their answer. */
function slowRemoval(before: boolean) {
  let letGo = () => {};
  const gate = new Promise<void>((resolve) => (letGo = resolve));
  const removePage = async (bookId: string, pageId: string) => {
    if (before) await gate;
    const removed = await store.removePage(bookId, pageId);
    if (!before) await gate;
    return removed;
  };
  return { removePage, letGo };
}

/** The library's store, with ink writes that fail while `away.now` is true. */
function storeAway() {
  const away = { now: false };
  const unless = <A extends unknown[], R>(write: (...args: A) => Promise<R>) => async (...args: A): Promise<R> => {
    if (away.now) throw new DOMException("storage went away", "UnknownError");
    return write(...args);
  };
  const flaky = {
    ...store,
    putStrokes: unless(store.putStrokes),
    deleteStrokes: unless(store.deleteStrokes),
    replaceStrokes: unless(store.replaceStrokes),
  };
  return { away, flaky };
}

describe("page operations", () => {
  it("a page deleted while an append runs is not written back, and the count is right", async () => {
    const reader = await openAt(["a", "b", "c"], 1);
    await store.putStrokes([stroke("sb", "b")]);
    const appending = reader.append([new File(["x"], "x.pdf")]);
    await vi.waitFor(() => expect(reading.started).toBe(true));
    // The user deletes page b right when the append reads the page list.
    onNextPageListRead(() => reader.deleteCurrentPage());
    reading.finish();
    await appending;
    await vi.waitFor(async () => expect((await store.getBook("b1"))!.pageCount).toBe(4));

    const stored = await store.listPages("b1");
    expect(stored.map((p) => p.id)).not.toContain("b");
    expect(stored.map((p) => p.order)).toEqual([0, 1, 2, 3]);
    expect(await store.listStrokes("b")).toEqual([]);
    expect(reader.pages.map((p) => p.id)).toEqual(stored.map((p) => p.id));
    // The first appended page is shown, and the notice says how many came.
    expect(reader.pages[reader.index]!.id).toBe(stored[1]!.id);
    expect(reader.notice).toBe("已续加 2 页");
    expect(reader.busy).toBeNull();
  });

  it("adds a blank page at the end and deletes the current one through the store's own count", async () => {
    const reader = await openAt(["a", "b", "c", "d", "e"], 2);
    reader.addBlankPage();
    expect(reader.index).toBe(5);
    expect(reader.pages).toHaveLength(6);
    reader.deleteCurrentPage();
    reader.goToPage(0);
    reader.deleteCurrentPage();
    expect(reader.pages.map((p) => p.id)).toEqual(["b", "c", "d", "e"]);
    await vi.waitFor(async () => expect((await store.getBook("b1"))!.pageCount).toBe(4));
    expect((await store.listPages("b1")).map((p) => `${p.id}${p.order}`)).toEqual(["b0", "c1", "d2", "e3"]);
    expect(reader.pages.map((p) => p.id)).toEqual(["b", "c", "d", "e"]);
  });
});

describe("undoing a page deletion", () => {
  it.each([
    ["its notice", (r: InstanceType<Session["ReaderSession"]>) => r.undoPageDeletion()],
    ["Ctrl+Z", (r: InstanceType<Session["ReaderSession"]>) => r.applyKey({ kind: "undo" })],
  ])("from %s brings the page back at its place with its ink, unsaved ink too, and withdraws its tombstone", async (_, undo) => {
    await store.putStrokes([stroke("sb", "b")]);
    const reader = await openAt(["a", "b", "c"], 0);
    reader.ink.applyInkCommit("a", [stroke("sa", "a")], []);
    reader.goToPage(1);
    await vi.waitFor(() => expect(reader.ink.strokesOf("b").map((s) => s.id)).toEqual(["sb"]));
    reader.ink.applyInkCommit("b", [{ ...stroke("sb2", "b"), createdAt: 6 }], []);

    reader.deleteCurrentPage();
    expect(reader.notice).toBe("已删除第 2 页");
    expect(reader.canUndoDeletion).toBe(true);
    expect(reader.pages.map((p) => p.id)).toEqual(["a", "c"]);
    undo(reader);
    expect(reader.canUndoDeletion).toBe(false);
    expect(reader.pages.map((p) => p.id)).toEqual(["a", "b", "c"]);
    expect(reader.index).toBe(1);
    expect(reader.ink.strokesOf("b").map((s) => s.id)).toEqual(["sb", "sb2"]);

    await vi.waitFor(async () => expect((await store.listPages("b1")).map((p) => `${p.id}${p.order}`)).toEqual(["a0", "b1", "c2"]));
    await reader.ink.settled();
    expect((await store.listStrokes("b")).map((s) => s.id)).toEqual(["sb", "sb2"]);
    expect(await store.listTombstonesOf("b1")).toEqual([]);
    expect((await store.getBook("b1"))!.pageCount).toBe(3);
    // The stroke on the other page was not undone; the next Ctrl+Z is for it.
    expect(reader.ink.strokesOf("a").map((s) => s.id)).toEqual(["sa"]);
    reader.applyKey({ kind: "undo" });
    expect(reader.ink.strokesOf("a")).toEqual([]);
  });

  it("brings back the ink stored on a page whose strokes had not loaded yet when it was deleted", async () => {
    await store.putBook(book("b1", 2));
    await store.putPages(["a", "b"].map((id, order) => page(id, "b1", order)));
    await store.putStrokes([stroke("sb", "b")]);
    let letLoad = () => {};
    const gate = new Promise<void>((resolve) => (letLoad = resolve));
    const slowLoad = async (pageId: string) => {
      if (pageId === "b") await gate;
      return store.listStrokes(pageId);
    };
    const reader = new session.ReaderSession("b1", 1, { store: { ...store, listStrokes: slowLoad } });
    await reader.open();
    // Drawn before the page's stored strokes arrived.
    reader.ink.applyInkCommit("b", [{ ...stroke("sb2", "b"), createdAt: 6 }], []);
    reader.deleteCurrentPage();
    reader.undoPageDeletion();
    letLoad();

    await vi.waitFor(async () => expect((await store.listPages("b1")).map((p) => p.id)).toEqual(["a", "b"]));
    await vi.waitFor(async () => expect((await store.listStrokes("b")).map((s) => s.id)).toEqual(["sb", "sb2"]));
    await vi.waitFor(() => expect(reader.ink.strokesOf("b").map((s) => s.id)).toEqual(["sb", "sb2"]));
  });

  it.each([
    ["waited to be tried again", true],
    ["were not stored yet", false],
  ])("keeps erased and moved strokes erased across a sync when the page went while their writes %s", async (_, failing) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const host = await import("../host");
    const { MemoryNas } = await import("../tests/support/memoryNas");
    const { runSync } = await import("../nas/sync");
    const nas = new MemoryNas();
    nas.install();
    await store.putBook(book("b1", 2));
    await store.putPages(["a", "b"].map((id, order) => page(id, "b1", order)));
    await store.putStrokes([stroke("erased", "b"), stroke("moved", "b"), stroke("kept", "b")]);
    expect(await runSync(nas.config)).toMatchObject({ errors: [] });

    const { away, flaky } = storeAway();
    const reader = new session.ReaderSession("b1", 1, { store: flaky });
    await reader.open();
    await vi.waitFor(() => expect(reader.ink.strokesOf("b")).toHaveLength(3));
    away.now = failing;
    reader.commitInk("b", [], ["erased"]);
    const movedCopy = { ...stroke("moved-copy", "b"), points: [{ x: 0.3, y: 0.3, p: 0.5 }], createdAt: 6 };
    reader.commitInk("b", [movedCopy], ["moved"]);
    if (failing) {
      await reader.ink.settled();
      expect(reader.ink.saveFailing).toBe(true);
      away.now = false;
    }

    reader.deleteCurrentPage();
    reader.undoPageDeletion();
    await vi.waitFor(async () => expect((await store.listPages("b1")).map((p) => p.id)).toEqual(["a", "b"]));
    await host.settlePendingWork();
    expect(reader.ink.strokesOf("b").map((s) => s.id).sort()).toEqual(["kept", "moved-copy"]);
    reader.close();

    for (let run = 0; run < 2; run++) expect(await runSync(nas.config)).toMatchObject({ errors: [] });
    expect((await store.listStrokes("b")).map((s) => s.id).sort()).toEqual(["kept", "moved-copy"]);
    const onNas = JSON.parse(new TextDecoder().decode(nas.files.get("books/b1/ink/b.json")!.body)) as { strokes: { id: string }[] };
    expect(onNas.strokes.map((s) => s.id).sort()).toEqual(["kept", "moved-copy"]);
  });

  it("keeps the strokes of the book's previous opening that still waited to be stored", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const host = await import("../host");
    await store.putBook(book("b1", 2));
    await store.putPages(["a", "b"].map((id, order) => page(id, "b1", order)));
    await store.putStrokes([stroke("old", "b"), stroke("erased", "b")]);
    const { away, flaky } = storeAway();
    const first = new session.ReaderSession("b1", 1, { store: flaky });
    await first.open();
    await vi.waitFor(() => expect(first.ink.strokesOf("b")).toHaveLength(2));
    away.now = true;
    first.commitInk("b", [{ ...stroke("drawn", "b"), createdAt: 6 }], []);
    first.commitInk("b", [], ["erased"]);
    await first.ink.settled();
    expect(first.ink.saveFailing).toBe(true);
    first.close();
    away.now = false;

    // Opened again before the first opening's writes were tried again.
    const second = new session.ReaderSession("b1", 1, { store: flaky });
    await second.open();
    await vi.waitFor(() => expect(second.ink.hasPage("b")).toBe(true));
    expect(second.ink.strokesOf("b").map((s) => s.id)).toEqual(["old", "drawn"]);
    await host.settlePendingWork();
    second.deleteCurrentPage();
    second.undoPageDeletion();
    await vi.waitFor(async () => expect((await store.listPages("b1")).map((p) => p.id)).toEqual(["a", "b"]));
    await host.settlePendingWork();

    expect((await store.listStrokes("b")).map((s) => s.id)).toEqual(["old", "drawn"]);
    expect(second.ink.strokesOf("b").map((s) => s.id)).toEqual(["old", "drawn"]);
  });

  it("stores an erase of a stroke the book's previous opening still waited to store after that stroke", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const host = await import("../host");
    await store.putBook(book("b1", 1));
    await store.putPages([page("a", "b1", 0)]);
    const { away, flaky } = storeAway();
    const first = new session.ReaderSession("b1", 0, { store: flaky });
    await first.open();
    away.now = true;
    first.commitInk("a", [stroke("drawn", "a")], []);
    await first.ink.settled();
    first.close();

    const second = new session.ReaderSession("b1", 0, { store: flaky });
    await second.open();
    await vi.waitFor(() => expect(second.ink.strokesOf("a").map((s) => s.id)).toEqual(["drawn"]));
    away.now = false;
    second.commitInk("a", [], ["drawn"]);
    await host.settlePendingWork();

    const ink = await store.readPageInk("a");
    expect(ink.strokes).toEqual([]);
    expect(store.isErased(5, ink.deleted.drawn)).toBe(true);
  });

  it.each([
    ["waits for the store to start it", true],
    ["is stored but its answer is slow", false],
  ])("keeps what the page's ink became after it came back, while the deletion %s", async (_, before) => {
    await store.putBook(book("b1", 2));
    await store.putPages(["a", "b"].map((id, order) => page(id, "b1", order)));
    await store.putStrokes([stroke("erased", "b"), stroke("moved", "b"), stroke("kept", "b")]);
    const { removePage, letGo } = slowRemoval(before);
    const reader = new session.ReaderSession("b1", 1, { store: { ...store, removePage } });
    await reader.open();
    await vi.waitFor(() => expect(reader.ink.strokesOf("b")).toHaveLength(3));
    reader.deleteCurrentPage();
    reader.undoPageDeletion();
    // Edited on the page brought back, before the deletion has its answer.
    reader.commitInk("b", [], ["erased"]);
    const movedCopy = { ...stroke("moved-copy", "b"), points: [{ x: 0.3, y: 0.3, p: 0.5 }], createdAt: 6 };
    reader.commitInk("b", [movedCopy], ["moved"]);
    reader.commitInk("b", [{ ...stroke("drawn", "b"), createdAt: 7 }], []);
    await reader.ink.settled();
    letGo();

    await vi.waitFor(async () => expect((await store.listPages("b1")).map((p) => p.id)).toEqual(["a", "b"]));
    const host = await import("../host");
    await host.settlePendingWork();
    expect(reader.ink.strokesOf("b").map((s) => s.id).sort()).toEqual(["drawn", "kept", "moved-copy"]);
    const ink = await store.readPageInk("b");
    expect(ink.strokes.map((s) => s.id).sort()).toEqual(["drawn", "kept", "moved-copy"]);
    // Erased for a sync too, not only missing here.
    for (const id of ["erased", "moved"]) expect(store.isErased(5, ink.deleted[id])).toBe(true);
  });

  it("leaves a page deleted again before its first deletion had its answer deleted, and can bring it back from there", async () => {
    await store.putBook(book("b1", 2));
    await store.putPages(["a", "b"].map((id, order) => page(id, "b1", order)));
    await store.putStrokes([stroke("sb", "b")]);
    const { removePage, letGo } = slowRemoval(false);
    const reader = new session.ReaderSession("b1", 1, { store: { ...store, removePage } });
    await reader.open();
    await vi.waitFor(() => expect(reader.ink.strokesOf("b")).toHaveLength(1));
    reader.deleteCurrentPage();
    reader.undoPageDeletion();
    reader.deleteCurrentPage();
    letGo();
    const host = await import("../host");
    await host.settlePendingWork();
    expect((await store.listPages("b1")).map((p) => p.id)).toEqual(["a"]);
    expect(reader.pages.map((p) => p.id)).toEqual(["a"]);

    reader.undoPageDeletion();
    await host.settlePendingWork();
    expect((await store.listPages("b1")).map((p) => p.id)).toEqual(["a", "b"]);
    expect((await store.listStrokes("b")).map((s) => s.id)).toEqual(["sb"]);
    expect(reader.ink.strokesOf("b").map((s) => s.id)).toEqual(["sb"]);
  });

  it("ends its offer when another notice takes its place", async () => {
    const reader = await openAt(["a", "b"], 1);
    reader.deleteCurrentPage();
    reader.showNotice("编辑中 · 手势不翻页");
    expect(reader.canUndoDeletion).toBe(false);
    reader.applyKey({ kind: "undo" });
    expect(reader.pages.map((p) => p.id)).toEqual(["a"]);
  });
});

describe("page operations the store refuses", () => {
  async function refusing() {
    vi.spyOn(console, "error").mockImplementation(() => {});
    await store.putBook(book("b1", 3));
    await store.putPages(["a", "b", "c"].map((id, order) => page(id, "b1", order)));
    const gone = async (): Promise<never> => {
      throw new DOMException("gone", "UnknownError");
    };
    const reader = new session.ReaderSession("b1", 0, { store: { ...store, insertPages: gone, removePage: gone, movePage: gone } });
    await reader.open();
    return { reader };
  }

  it("takes an added page out again", async () => {
    const { reader } = await refusing();
    reader.addBlankPage();
    expect(reader.pages).toHaveLength(4);
    await vi.waitFor(() => expect(reader.notice).toBe("页面改动没能保存"));
    expect(reader.pages.map((p) => p.id)).toEqual(["a", "b", "c"]);
    expect(reader.index).toBe(2);
  });

  it.each([
    ["a deletion", (r: InstanceType<Session["ReaderSession"]>) => r.deleteCurrentPage(), ["b", "c"]],
    ["a move", (r: InstanceType<Session["ReaderSession"]>) => r.movePage(0, 2), ["a", "b", "c"]],
  ])("says so after %s, and shows what the store holds where it can", async (_, act, shown) => {
    const { reader } = await refusing();
    act(reader);
    await vi.waitFor(() => expect(reader.notice).toBe("页面改动没能保存"));
    await vi.waitFor(() => expect(reader.pages.map((p) => p.id)).toEqual(shown));
    expect((await store.listPages("b1")).map((p) => p.id)).toEqual(["a", "b", "c"]);
  });
});

describe("a page deletion the store refuses", () => {
  it("still stores the page's ink that waited to be stored", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const host = await import("../host");
    await store.putBook(book("b1", 2));
    await store.putPages(["a", "b"].map((id, order) => page(id, "b1", order)));
    const { away, flaky } = storeAway();
    const refusing = {
      ...flaky,
      removePage: async (): Promise<never> => {
        throw new DOMException("gone", "UnknownError");
      },
    };
    const reader = new session.ReaderSession("b1", 1, { store: refusing });
    await reader.open();
    away.now = true;
    reader.commitInk("b", [stroke("drawn", "b")], []);
    await reader.ink.settled();
    away.now = false;
    reader.deleteCurrentPage();
    await vi.waitFor(() => expect(reader.notice).toBe("页面改动没能保存"));
    await host.settlePendingWork();
    expect((await store.listStrokes("b")).map((s) => s.id)).toEqual(["drawn"]);
  });

  it("keeps the page and stores its waiting ink when it was brought back first and the page list then cannot be read", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const host = await import("../host");
    await store.putBook(book("b1", 2));
    await store.putPages(["a", "b"].map((id, order) => page(id, "b1", order)));
    const { away, flaky } = storeAway();
    let refuse = () => {};
    const refusal = new Promise<never>((_, reject) => (refuse = () => reject(new DOMException("gone", "UnknownError"))));
    const refusing = {
      ...flaky,
      removePage: () => refusal,
      listPages: async (bookId: string) => {
        if (away.now) throw new DOMException("storage went away", "UnknownError");
        return store.listPages(bookId);
      },
    };
    const reader = new session.ReaderSession("b1", 1, { store: refusing });
    await reader.open();
    away.now = true;
    reader.commitInk("b", [stroke("drawn", "b")], []);
    await reader.ink.settled();
    reader.deleteCurrentPage();
    reader.undoPageDeletion();
    refuse();
    await vi.waitFor(() => expect(reader.notice).toBe("页面改动没能保存"));
    away.now = false;
    await host.settlePendingWork();
    expect(reader.pages.map((p) => p.id)).toEqual(["a", "b"]);
    expect(reader.ink.strokesOf("b").map((s) => s.id)).toEqual(["drawn"]);
    expect((await store.listStrokes("b")).map((s) => s.id)).toEqual(["drawn"]);
  });
});

describe("status line", () => {
  it("says for as long as ink cannot be stored that it waits, after an append's progress and a notice", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    await store.putBook(book("b1", 1));
    await store.putPages([page("a", "b1", 0)]);
    const failing = {
      getBook: store.getBook,
      listPages: store.listPages,
      listStrokes: store.listStrokes,
      updateBook: store.updateBook,
      insertPages: store.insertPages,
      removePage: store.removePage,
      restorePage: store.restorePage,
      movePage: store.movePage,
      putStrokes: vi.fn(async (): Promise<void> => {
        throw new DOMException("gone", "UnknownError");
      }),
      deleteStrokes: store.deleteStrokes,
    };
    const reader = new session.ReaderSession("b1", 0, { store: failing });
    await reader.open();
    reader.ink.applyInkCommit("a", [stroke("s1", "a")], []);
    await reader.ink.settled();
    expect(reader.status).toBe(session.INK_UNSAVED_TEXT);
    reader.showNotice("编辑中 · 手势不翻页");
    expect(reader.status).toBe("编辑中 · 手势不翻页");
    failing.putStrokes.mockImplementation(async () => {});
    reader.ink.applyInkCommit("a", [stroke("s2", "a")], []);
    await reader.ink.settled();
    reader.close();
    expect(reader.ink.saveFailing).toBe(false);
  });
});
