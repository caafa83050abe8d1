import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { openDB } from "idb";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Asset, Book, Page, Stroke, Tombstone } from "./types";

type StoreModule = typeof import("./db");
let db: StoreModule;

// Each test gets an empty IndexedDB and a fresh module, so the shared
// connection of one test never leaks into the next.
beforeEach(async () => {
  globalThis.indexedDB = new IDBFactory();
  vi.resetModules();
  db = await import("./db");
});

afterEach(async () => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

function book(id: string, fields: Partial<Book> = {}): Book {
  return { id, title: id, coverColor: "#3E5C4B", createdAt: 1000, updatedAt: 1000, lastPageOrder: 0, pageCount: 0, ...fields };
}

function page(id: string, bookId: string, order: number, fields: Partial<Page> = {}): Page {
  return { id, bookId, order, kind: "blank", pattern: "ruled", width: 794, height: 1123, ...fields };
}

function stroke(id: string, pageId: string, createdAt: number, fields: Partial<Stroke> = {}): Stroke {
  return {
    id,
    pageId,
    tool: "pen",
    color: "#1F3A5F",
    width: 2.5,
    points: [
      { x: 0.1, y: 0.2, p: 0.5 },
      { x: 0.3, y: 0.4, p: 0.6 },
    ],
    createdAt,
    ...fields,
  };
}

function asset(id: string, mime = "application/pdf"): Asset {
  const blob = new Blob([new Uint8Array([1, 2, 3])], { type: mime });
  return { id, blob, mime, name: `${id}.bin`, size: 3 };
}

async function rawStore<T>(store: string): Promise<T[]> {
  const conn = await db.openLibraryDb();
  return (await conn.getAll(store as "books")) as unknown as T[];
}

function ids(records: { id: string }[]): string[] {
  return records.map((r) => r.id);
}

describe("opening", () => {
  it("creates all six stores with their indexes", async () => {
    const conn = await db.openLibraryDb();
    expect([...conn.objectStoreNames].sort()).toEqual(["assets", "books", "meta", "pages", "strokes", "tombstones"]);
    const tx = conn.transaction(["books", "pages", "strokes", "tombstones"]);
    expect([...tx.objectStore("books").indexNames]).toEqual(["by-updated"]);
    expect([...tx.objectStore("pages").indexNames]).toEqual(["by-book"]);
    expect([...tx.objectStore("strokes").indexNames]).toEqual(["by-page"]);
    expect([...tx.objectStore("tombstones").indexNames].sort()).toEqual(["by-kind", "by-owner"]);
    expect(await db.openLibraryDb()).toBe(conn);
  });

  it("upgrades a version-1 database and keeps its records", async () => {
    const v1 = await openDB("pennark", 1, {
      upgrade(conn) {
        conn.createObjectStore("books", { keyPath: "id" }).createIndex("by-updated", "updatedAt");
        conn.createObjectStore("pages", { keyPath: "id" }).createIndex("by-book", "bookId");
        conn.createObjectStore("assets", { keyPath: "id" });
        conn.createObjectStore("strokes", { keyPath: "id" }).createIndex("by-page", "pageId");
      },
    });
    await v1.put("books", book("b1", { pageCount: 1 }));
    await v1.put("pages", page("p1", "b1", 0));
    await v1.put("assets", asset("a1"));
    await v1.put("strokes", stroke("s1", "p1", 5));
    v1.close();

    expect(await db.getBook("b1")).toEqual(book("b1", { pageCount: 1 }));
    expect(ids(await db.listPages("b1"))).toEqual(["p1"]);
    expect(ids(await db.listStrokes("p1"))).toEqual(["s1"]);
    expect((await db.getAsset("a1"))?.size).toBe(3);
    await db.setMeta("nas.lastSync", 42);
    expect(await db.getMeta("nas.lastSync")).toBe(42);
    expect(await db.listTombstones()).toEqual([]);
  });

  it("keeps a failed open failed", async () => {
    const newer = await openDB("pennark", 3);
    newer.close();
    const first = await db.listBooks().catch((e: unknown) => e);
    const second = await db.getBook("x").catch((e: unknown) => e);
    expect(first).toBeInstanceOf(Error);
    expect((first as Error).name).toBe("VersionError");
    expect(second).toBe(first);
  });
});

describe("a connection lost under the page", () => {
  it.each(["close", "versionchange"] as const)("is replaced by a new one after %s", async (how) => {
    await db.putBook(book("b1"));
    const first = await db.openLibraryDb();
    if (how === "close") {
      const { forceCloseDatabase } = await import("fake-indexeddb");
      const { unwrap } = await import("idb");
      forceCloseDatabase(unwrap(first) as never);
    } else {
      // A newer version opened elsewhere: this connection gives way, and the
      // other side closes again without changing anything.
      const other = await openDB("pennark", 3, { blocked: () => {} });
      other.close();
      await new Promise((r) => setTimeout(r, 0));
    }
    if (how === "close") {
      await db.putBook(book("b2"));
      expect(await db.openLibraryDb()).not.toBe(first);
      expect(ids(await db.listBooks()).sort()).toEqual(["b1", "b2"]);
    } else {
      // The stored database is newer now: the failure is reported, not hidden.
      await expect(db.putBook(book("b2"))).rejects.toMatchObject({ name: "VersionError" });
    }
  });
});

describe("books", () => {
  it("lists by reading time, newest first, ties in id order", async () => {
    const day = 86_400_000;
    const today = 10 * day;
    const rows: Book[] = [
      book("read-yesterday", { updatedAt: today - day, lastReadAt: today - day }),
      book("created-today", { updatedAt: today }),
      // Touched late, but read long ago: ordered by the reading.
      book("read-long-ago", { updatedAt: today + 5, lastReadAt: today - 3 * day }),
      book("tie-b", { updatedAt: today - 2 * day }),
      book("tie-a", { updatedAt: today - 2 * day }),
      book("tie-c", { updatedAt: 0, lastReadAt: today - 2 * day }),
    ];
    for (const b of rows) await db.putBook(b);
    expect(ids(await db.listBooks())).toEqual(["created-today", "read-yesterday", "tie-a", "tie-b", "tie-c", "read-long-ago"]);
  });

  it("hands out independent copies and keeps none of the caller's objects", async () => {
    const mine = book("b1", { title: "原题" });
    await db.putBook(mine);
    mine.title = "changed after put";
    const got = await db.getBook("b1");
    got!.title = "changed after get";
    (await db.listBooks())[0].title = "changed in list";
    expect((await db.getBook("b1"))!.title).toBe("原题");
    expect(await db.getBook("missing")).toBeUndefined();
  });

  it("updateBook lays the fields over the record and stamps updatedAt", async () => {
    vi.useFakeTimers({ toFake: ["Date"], now: 50_000 });
    await db.putBook(book("b1", { pageCount: 3, title: "T" }));
    await db.updateBook("b1", { lastPageOrder: 2, lastReadAt: 49_000, updatedAt: 1 });
    expect(await db.getBook("b1")).toEqual(book("b1", { pageCount: 3, title: "T", lastPageOrder: 2, lastReadAt: 49_000, updatedAt: 50_000 }));
    await db.updateBook("missing", { title: "x" });
    expect(await db.getBook("missing")).toBeUndefined();
  });

  it("updateBook calls started without waiting both land", async () => {
    await db.putBook(book("b1", { pageCount: 3 }));
    // Adding a page writes the count; the page turn that follows does not wait for it.
    await Promise.all([db.updateBook("b1", { pageCount: 4 }), db.updateBook("b1", { lastPageOrder: 3, lastReadAt: 7 })]);
    const stored = await db.getBook("b1");
    expect(stored).toMatchObject({ pageCount: 4, lastPageOrder: 3, lastReadAt: 7 });
  });
});

describe("listBooksSince", () => {
  it("reads only the books stamped since an earlier listing and drops deleted ones", async () => {
    const cover = "data:image/jpeg;base64," + "A".repeat(1000);
    for (const [id, updatedAt] of [["b1", 1000], ["b2", 2000], ["b3", 3000], ["b4", 3000]] as const) {
      await db.putBook(book(id, { coverThumb: cover, updatedAt }));
    }
    const earlier = await db.listBooks();
    await db.updateBook("b2", { lastPageOrder: 5, lastReadAt: Date.now() });
    await db.deleteBook("b3");
    // Changed in the same millisecond as the newest stamp the earlier listing saw.
    await db.putBook(book("b4", { coverThumb: cover, updatedAt: 3000, title: "改过" }));

    const now = await db.listBooksSince(earlier);
    expect(now.map((b) => [b.id, b.title, b.lastPageOrder])).toEqual([
      ["b2", "b2", 5],
      ["b4", "改过", 0],
      ["b1", "b1", 0],
    ]);
    // b1 was not read again: it is the earlier listing's object.
    expect(now[2]).toBe(earlier.find((b) => b.id === "b1"));
    expect(now).toEqual(await db.listBooks());
  });


  it("falls back to a full listing for a book that came in with an older stamp", async () => {
    await db.putBook(book("b1", { updatedAt: 5000 }));
    const earlier = await db.listBooks();
    await db.putBook(book("restored", { updatedAt: 10 }));
    expect((await db.listBooksSince(earlier)).map((b) => b.id).sort()).toEqual(["b1", "restored"]);
    expect(await db.listBooksSince([])).toEqual(await db.listBooks());
  });
});

describe("deleteBook", () => {
  async function seedTwoBooks() {
    await db.putBook(book("b1", { pageCount: 3 }));
    await db.putBook(book("b2", { pageCount: 1 }));
    await db.putAsset(asset("shared-pdf"));
    await db.putAsset(asset("own-image", "image/png"));
    await db.putAsset(asset("other-pdf"));
    await db.putPages([
      page("p1", "b1", 0, { kind: "pdf", assetId: "shared-pdf", pdfPage: 1, pattern: undefined }),
      page("p2", "b1", 1, { kind: "image", assetId: "own-image", pattern: undefined }),
      page("p3", "b1", 2),
      page("q1", "b2", 0, { kind: "pdf", assetId: "shared-pdf", pdfPage: 2, pattern: undefined }),
    ]);
    await db.putStrokes([stroke("s1", "p1", 1), stroke("s2", "p3", 2), stroke("t1", "q1", 3)]);
    await db.deleteStrokes(["s2"]);
    await db.putStrokes([stroke("s3", "p3", 4)]);
  }

  it("removes the book, its pages and strokes, and writes page and book tombstones with one time", async () => {
    await seedTwoBooks();
    const earlier = await db.listTombstones("stroke");
    await db.deleteBook("b1");

    expect(ids(await db.listBooks())).toEqual(["b2"]);
    expect(ids(await rawStore<Page>("pages"))).toEqual(["q1"]);
    expect(ids(await rawStore<Stroke>("strokes"))).toEqual(["t1"]);

    const pageTombs = await db.listTombstones("page");
    const bookTombs = await db.listTombstones("book");
    expect(pageTombs.map((t) => [t.id, t.targetId, t.ownerId])).toEqual([
      ["tomb_p_p1", "p1", "b1"],
      ["tomb_p_p2", "p2", "b1"],
      ["tomb_p_p3", "p3", "b1"],
    ]);
    expect(bookTombs).toEqual([{ id: "tomb_b_b1", kind: "book", targetId: "b1", ownerId: "b1", deletedAt: bookTombs[0].deletedAt }]);
    expect(new Set([...pageTombs, ...bookTombs].map((t) => t.deletedAt)).size).toBe(1);
    // The stroke tombstone that was already there stays; none are added.
    expect(await db.listTombstones("stroke")).toEqual(earlier);
  });

  it("deletes only the assets no remaining page needs", async () => {
    await seedTwoBooks();
    await db.deleteBook("b1");
    expect(ids(await rawStore<Asset>("assets"))).toEqual(["other-pdf", "shared-pdf"]);
    await db.deleteBook("b2");
    expect(ids(await rawStore<Asset>("assets"))).toEqual(["other-pdf"]);
  });

  it("purgeBook removes book, pages and strokes but writes no tombstones and keeps assets", async () => {
    await seedTwoBooks();
    const before = await db.listTombstones();
    await db.purgeBook("b1");
    expect(ids(await db.listBooks())).toEqual(["b2"]);
    expect(ids(await rawStore<Page>("pages"))).toEqual(["q1"]);
    expect(ids(await rawStore<Stroke>("strokes"))).toEqual(["t1"]);
    expect(await db.listTombstones()).toEqual(before);
    expect(ids(await rawStore<Asset>("assets"))).toEqual(["other-pdf", "own-image", "shared-pdf"]);
  });
});

describe("pages", () => {
  it("lists by order, equal orders by id", async () => {
    await db.putPages([page("c", "b", 1), page("b", "b", 0), page("a", "b", 1), page("x", "other", 0)]);
    expect(ids(await db.listPages("b"))).toEqual(["b", "a", "c"]);
  });

  it("deletePage of a stored page writes its tombstone and leaves the others alone", async () => {
    await db.putBook(book("b1", { pageCount: 3 }));
    await db.putPages([page("p0", "b1", 0), page("p1", "b1", 1), page("p2", "b1", 2)]);
    await db.putStrokes([stroke("s1", "p1", 1), stroke("s2", "p2", 2)]);
    await db.deletePage("p1");
    expect((await db.listPages("b1")).map((p) => [p.id, p.order])).toEqual([
      ["p0", 0],
      ["p2", 2],
    ]);
    expect(ids(await rawStore<Stroke>("strokes"))).toEqual(["s2"]);
    const tombs = await db.listTombstones();
    expect(tombs).toEqual([{ id: "tomb_p_p1", kind: "page", targetId: "p1", ownerId: "b1", deletedAt: tombs[0].deletedAt }]);
    expect((await db.getBook("b1"))!.pageCount).toBe(3);
  });

  it("deletePage of a missing page still removes its strokes and writes no tombstone", async () => {
    await db.putStrokes([stroke("s1", "ghost", 1), stroke("s2", "ghost", 2), stroke("s3", "kept", 3)]);
    await db.deletePage("ghost");
    expect(ids(await rawStore<Stroke>("strokes"))).toEqual(["s3"]);
    expect(await db.listTombstones()).toEqual([]);
  });

  it("reorderPages renumbers the listed pages and counts every id", async () => {
    vi.useFakeTimers({ toFake: ["Date"], now: 77_000 });
    await db.putBook(book("b1", { pageCount: 3 }));
    await db.putPages([page("a", "b1", 0), page("b", "b1", 1), page("c", "b1", 2)]);
    await db.reorderPages("b1", ["c", "a"]);
    const orders = Object.fromEntries((await db.listPages("b1")).map((p) => [p.id, p.order]));
    expect(orders).toEqual({ c: 0, a: 1, b: 1 });
    expect(await db.getBook("b1")).toMatchObject({ pageCount: 2, updatedAt: 77_000 });

    await db.reorderPages("b1", ["a", "missing", "c"]);
    expect((await db.getBook("b1"))!.pageCount).toBe(3);
    await db.reorderPages("no-book", ["a"]);
    expect(await db.getBook("no-book")).toBeUndefined();
  });

  it("replacePages makes the book's pages the list and touches the book only for a new count", async () => {
    const original = book("b1", { pageCount: 2, updatedAt: 123 });
    await db.putBook(original);
    await db.putPages([page("a", "b1", 0), page("b", "b1", 1)]);
    await db.putStrokes([stroke("sb", "b", 1)]);

    await db.replacePages("b1", [page("b", "b1", 9), page("n", "elsewhere", 4)], await db.listPages("b1"));
    expect(await db.getBook("b1")).toEqual(original);
    expect((await db.listPages("b1")).map((p) => [p.id, p.bookId, p.order])).toEqual([
      ["b", "b1", 0],
      ["n", "b1", 1],
    ]);
    expect(ids(await rawStore<Stroke>("strokes"))).toEqual(["sb"]);
    expect(await db.listTombstones()).toEqual([]);

    await db.replacePages("b1", [page("n", "b1", 0)], await db.listPages("b1"));
    expect(await db.getBook("b1")).toEqual({ ...original, pageCount: 1 });
    expect(ids(await db.listPages("b1"))).toEqual(["n"]);
  });

  it("insertPages inserts at the clamped position, renumbers and counts in one go", async () => {
    vi.useFakeTimers({ toFake: ["Date"], now: 50_000 });
    await db.putBook(book("b1", { pageCount: 3 }));
    await db.putPages([page("a", "b1", 0), page("b", "b1", 1), page("c", "b1", 2)]);
    const orders = (list: Page[]) => list.map((p) => `${p.id}${p.order}`).join(" ");
    expect(orders(await db.insertPages("b1", 1, [page("x", "elsewhere", 7)]))).toBe("a0 x1 b2 c3");
    expect(orders(await db.insertPages("b1", 99, [page("y", "b1", 0), page("z", "b1", 0)]))).toBe("a0 x1 b2 c3 y4 z5");
    expect(orders(await db.insertPages("b1", -2.5, [page("w", "b1", 0)]))).toBe("w0 a1 x2 b3 c4 y5 z6");
    expect(orders(await db.listPages("b1"))).toBe("w0 a1 x2 b3 c4 y5 z6");
    expect(await db.getBook("b1")).toMatchObject({ pageCount: 7, updatedAt: 50_000 });
    await expect(db.insertPages("gone", 0, [page("q", "gone", 0)])).rejects.toThrow(db.BOOK_GONE);
    expect(await db.listPages("gone")).toEqual([]);
  });

  it("removePage deletes the page with its strokes and renumbers the rest", async () => {
    await db.putBook(book("b1", { pageCount: 3 }));
    await db.putPages([page("a", "b1", 0), page("b", "b1", 1), page("c", "b1", 2)]);
    await db.putStrokes([stroke("sb", "b", 1), stroke("sc", "c", 2)]);
    const { pages: left } = await db.removePage("b1", "b");
    expect(left.map((p) => [p.id, p.order])).toEqual([
      ["a", 0],
      ["c", 1],
    ]);
    expect(await db.listPages("b1")).toEqual(left);
    expect(ids(await rawStore<Stroke>("strokes"))).toEqual(["sc"]);
    expect((await db.listTombstones("page")).map((t) => t.targetId)).toEqual(["b"]);
    expect((await db.getBook("b1"))!.pageCount).toBe(2);
  });

  it("restorePage keeps the strokes it brings back later than their stored erases, and stores the erases it is given", async () => {
    await db.putBook(book("b1", { pageCount: 2 }));
    await db.putPages([page("a", "b1", 0), page("b", "b1", 1)]);
    await db.putStrokes([stroke("back", "b", 10), stroke("gone", "b", 20)]);
    await db.deleteStrokes(["back"]);
    const [erasedAt] = (await db.listTombstonesOf("b")).map((t) => t.deletedAt);
    const removed = await db.removePage("b1", "b");
    // "back" shows with a time no later than its erase, as a restore not yet stored leaves it.
    await db.restorePage("b1", removed.page!, [stroke("back", "b", erasedAt!)], 1, removed.strokes);
    const ink = await db.readPageInk("b");
    expect(ink.strokes.map((s) => s.id)).toEqual(["back"]);
    expect(ink.strokes[0]!.createdAt).toBeGreaterThan(ink.deleted.back!);
    expect(ink.deleted.gone).toBeGreaterThan(20);
    expect(await db.listTombstones("page")).toEqual([]);
  });

  it("movePage moves one page and renumbers the book's list as it is now", async () => {
    await db.putBook(book("b1", { pageCount: 4 }));
    await db.putPages([page("a", "b1", 0), page("b", "b1", 1), page("c", "b1", 2), page("d", "b1", 3)]);
    const orders = (list: Page[]) => list.map((p) => `${p.id}${p.order}`).join(" ");
    expect(orders(await db.movePage("b1", "a", 2))).toBe("b0 c1 a2 d3");
    expect(orders(await db.movePage("b1", "d", -5))).toBe("d0 b1 c2 a3");
    // A page deleted since the caller read its list is not brought back.
    await db.removePage("b1", "c");
    expect(orders(await db.movePage("b1", "a", 0))).toBe("a0 d1 b2");
    expect(orders(await db.listPages("b1"))).toBe("a0 d1 b2");
    expect((await db.getBook("b1"))!.pageCount).toBe(3);
    expect(orders(await db.movePage("b1", "gone", 1))).toBe("a0 d1 b2");
  });

  it("putPages stores all or nothing", async () => {
    const broken = { ...page("x", "b1", 1), id: undefined } as unknown as Page;
    await expect(db.putPages([page("ok", "b1", 0), broken])).rejects.toThrow();
    expect(await db.listPages("b1")).toEqual([]);
  });
});

describe("strokes and ink", () => {
  it("lists strokes by createdAt", async () => {
    await db.putStrokes([stroke("late", "p", 30), stroke("early", "p", 10), stroke("mid", "p", 20), stroke("x", "q", 0)]);
    expect(ids(await db.listStrokes("p"))).toEqual(["early", "mid", "late"]);
  });

  it("opens no transaction for empty putStrokes and deleteStrokes", async () => {
    await db.openLibraryDb();
    const spy = vi.spyOn(IDBDatabase.prototype, "transaction");
    await db.putStrokes([]);
    await db.deleteStrokes([]);
    expect(spy).not.toHaveBeenCalled();
    await db.putStrokes([stroke("s", "p", 1)]);
    expect(spy).toHaveBeenCalledTimes(1);
  });

  it("deleteStrokes tombstones the strokes that exist, with one time", async () => {
    await db.putStrokes([stroke("s1", "p1", 1), stroke("s2", "p2", 2)]);
    await db.deleteStrokes(["s1", "nope", "s2"]);
    expect(await rawStore<Stroke>("strokes")).toEqual([]);
    const tombs = await db.listTombstones("stroke");
    expect(tombs.map((t) => [t.id, t.targetId, t.ownerId])).toEqual([
      ["tomb_s_p1_s1", "s1", "p1"],
      ["tomb_s_p2_s2", "s2", "p2"],
    ]);
    expect(tombs[0].deletedAt).toBe(tombs[1].deletedAt);
  });

  it("pageInkStamp and readPageInk follow strokes and their tombstones", async () => {
    expect(await db.pageInkStamp("p1")).toBe(0);
    expect(await db.readPageInk("p1")).toEqual({ strokes: [], deleted: {} });
    await db.putStrokes([stroke("s2", "p1", 200), stroke("s1", "p1", 100), stroke("other", "p2", 900)]);
    expect(await db.pageInkStamp("p1")).toBe(200);
    await db.putPages([page("p1", "b1", 0)]);
    await db.writePageInk("p1", {
      strokes: [stroke("s1", "p1", 100), stroke("s2", "p1", 200)],
      deleted: { gone: 500 },
    }, await db.readPageInk("p1"));
    expect(await db.pageInkStamp("p1")).toBe(500);
    const ink = await db.readPageInk("p1");
    expect(ids(ink.strokes)).toEqual(["s1", "s2"]);
    expect(ink.deleted).toEqual({ gone: 500 });
  });

  it("writePageInk writes only new, changed and later strokes and newer tombstones", async () => {
    await db.putPages([page("P", "b1", 0)]);
    await db.putStrokes([stroke("same", "P", 1), stroke("moved", "P", 2), stroke("dropped", "P", 3), stroke("retimed", "P", 4)]);
    await db.writePageInk("P", { strokes: [], deleted: { old: 10 } }, await db.readPageInk("P"));
    await db.putStrokes([stroke("same", "P", 1), stroke("moved", "P", 2), stroke("dropped", "P", 3), stroke("retimed", "P", 4)]);
    await db.openLibraryDb();

    const base = await db.readPageInk("P");
    const put = vi.spyOn(IDBObjectStore.prototype, "put");
    const moved = stroke("moved", "P", 2, { points: [{ x: 0.1, y: 0.2, p: 0.5 }, { x: 0.3, y: 0.41, p: 0.6 }] });
    await db.writePageInk("P", {
      strokes: [
        stroke("same", "P", 1),
        moved,
        stroke("retimed", "P", 999),
        stroke("recolored", "P", 5),
        stroke("new", "P", 6, { tool: "highlighter" }),
      ],
      deleted: { old: 10, dropped: 11 },
    }, base);
    const written = put.mock.calls.map((call, i) => [(put.mock.contexts[i] as IDBObjectStore).name, (call[0] as { id: string }).id]);
    expect(written).toEqual([
      ["strokes", "moved"],
      ["strokes", "retimed"],
      ["strokes", "recolored"],
      ["strokes", "new"],
      ["tombstones", "tomb_s_P_dropped"],
    ]);
    put.mockRestore();

    const stored = await db.listStrokes("P");
    expect(ids(stored)).toEqual(["same", "moved", "recolored", "new", "retimed"]);
    expect(stored.find((s) => s.id === "retimed")!.createdAt).toBe(999);
    expect(stored.find((s) => s.id === "moved")!.points[1].y).toBe(0.41);
    expect(Object.keys((await db.readPageInk("P")).deleted).sort()).toEqual(["dropped", "old"]);
  });

  it.each<[string, Partial<Stroke>]>([
    ["width", { width: 3 }],
    ["color", { color: "#000000" }],
    ["tool", { tool: "highlighter" }],
    ["point count", { points: [{ x: 0.1, y: 0.2, p: 0.5 }] }],
    ["pressure", { points: [{ x: 0.1, y: 0.2, p: 0.5 }, { x: 0.3, y: 0.4, p: 0.7 }] }],
    ["x", { points: [{ x: 0.11, y: 0.2, p: 0.5 }, { x: 0.3, y: 0.4, p: 0.6 }] }],
  ])("writePageInk rewrites a stroke whose %s changed", async (_what, change) => {
    await db.putPages([page("P", "b1", 0)]);
    await db.putStrokes([stroke("s", "P", 1)]);
    await db.writePageInk("P", { strokes: [stroke("s", "P", 1, change)], deleted: {} }, await db.readPageInk("P"));
    expect((await db.listStrokes("P"))[0]).toEqual(stroke("s", "P", 1, change));
  });
});

describe("sync writes over edits made since the sync read", () => {
  it("writePageInk keeps strokes drawn, erased and brought back since, and never lowers a tombstone", async () => {
    await db.putPages([page("P", "b1", 0)]);
    await db.putStrokes([stroke("kept", "P", 1), stroke("merged-out", "P", 2), stroke("erased-since", "P", 3), stroke("undone-since", "P", 2)]);
    const base = await db.readPageInk("P");
    // Edits while the sync talks to the NAS.
    await db.putStrokes([stroke("drawn-since", "P", 4)]);
    await db.deleteStrokes(["erased-since"]);
    const erasedAt = (await db.readPageInk("P")).deleted["erased-since"]!;
    // Erased and brought back by an undo, with a time after its erase.
    await db.deleteStrokes(["undone-since"]);
    const undoneErase = (await db.readPageInk("P")).deleted["undone-since"]!;
    await db.putStrokes([stroke("undone-since", "P", undoneErase + 1)]);

    await db.writePageInk("P", {
      strokes: [stroke("kept", "P", 1), stroke("erased-since", "P", 3), stroke("remote", "P", 5)],
      // The tablet erased the version the run read.
      deleted: { "merged-out": 6, "erased-since": 2, "undone-since": 3 },
    }, base);
    const ink = await db.readPageInk("P");
    expect(ids(ink.strokes).sort()).toEqual(["drawn-since", "kept", "remote", "undone-since"]);
    expect(ink.strokes.find((s) => s.id === "undone-since")!.createdAt).toBe(undoneErase + 1);
    expect(ink.deleted).toEqual({ "merged-out": 6, "erased-since": erasedAt, "undone-since": undoneErase });
  });

  it("replacePages keeps pages added since where they stand and pages deleted since deleted", async () => {
    await db.putBook(book("b1", { pageCount: 3 }));
    await db.putPages([page("a", "b1", 0), page("b", "b1", 1), page("c", "b1", 2)]);
    const base = await db.listPages("b1");
    await db.insertPages("b1", 2, [page("new", "b1", 0)]);
    await db.removePage("b1", "a");

    await db.replacePages("b1", [page("a", "b1", 0), page("b", "b1", 1), page("t", "b1", 2), page("c", "b1", 3)], base);
    expect(ids(await db.listPages("b1"))).toEqual(["b", "new", "t", "c"]);
    expect((await db.getBook("b1"))!.pageCount).toBe(4);
  });

  it("refuses to move a page to another book or a stroke to another page, and writes nothing then", async () => {
    await db.putBook(book("b1"));
    await db.putBook(book("copy"));
    await db.putPages([page("p", "b1", 0), page("q", "copy", 0)]);
    await db.putStrokes([stroke("s", "p", 1)]);

    await expect(db.replacePages("copy", [page("q", "copy", 0), page("p", "copy", 1)], [])).rejects.toBeInstanceOf(db.ForeignRecordError);
    expect(ids(await db.listPages("b1"))).toEqual(["p"]);
    await expect(
      db.writePageInk("q", { strokes: [stroke("fresh", "q", 2), stroke("s", "q", 1)], deleted: { x: 3 } }, { strokes: [], deleted: {} }),
    ).rejects.toMatchObject({ name: "ForeignRecordError", owner: "p" });
    expect(ids(await db.listStrokes("p"))).toEqual(["s"]);
    expect(await db.readPageInk("q")).toEqual({ strokes: [], deleted: {} });
    expect([...(await db.foreignPages("copy", ["p", "q", "none"])).entries()]).toEqual([["p", "b1"]]);
    // A page deleted from its book still belongs to it.
    await db.putPages([page("gone", "b1", 1)]);
    await db.removePage("b1", "gone");
    expect([...(await db.foreignPages("copy", ["gone"])).entries()]).toEqual([["gone", "b1"]]);
    expect((await db.foreignPages("b1", ["gone"])).size).toBe(0);
    expect([...(await db.foreignStrokes("q", ["s", "none"])).entries()]).toEqual([["s", "p"]]);
  });

  it("stamps an erase after the stroke's own time when that runs ahead of the clock", async () => {
    vi.useFakeTimers({ toFake: ["Date"], now: 50_000 });
    await db.putStrokes([stroke("ahead", "P", 170_000), stroke("past", "P", 10)]);
    const stamps = await db.deleteStrokes(["ahead", "past"]);
    expect([...stamps.entries()]).toEqual([["ahead", 170_001], ["past", 50_000]]);
    expect((await db.readPageInk("P")).deleted).toEqual({ ahead: 170_001, past: 50_000 });
  });
});

describe("meta, dump and restore", () => {
  it("stores meta values", async () => {
    expect(await db.getMeta("nas.config")).toBeUndefined();
    await db.setMeta("nas.pageMarks", { p1: [1, 2] });
    await db.setMeta("nas.pageMarks", { p2: [3, 4] });
    expect(await db.getMeta("nas.pageMarks")).toEqual({ p2: [3, 4] });
  });

  it("dumps four stores in key order and restores over what is stored", async () => {
    await db.putBook(book("b1", { title: "本地" }));
    await db.putPages([page("local-only", "b1", 5), page("p1", "b1", 0)]);
    await db.setMeta("nas.lastSync", 1);
    const tomb: Tombstone = { id: "tomb_b_x", kind: "book", targetId: "x", ownerId: "x", deletedAt: 1 };
    await db.restoreAll({
      books: [book("b1", { title: "备份" }), book("b0")],
      pages: [page("p1", "b1", 1)],
      strokes: [stroke("s1", "p1", 1)],
      assets: [asset("a1")],
    });
    const dump = await db.dumpAll();
    expect(ids(dump.books)).toEqual(["b0", "b1"]);
    expect(dump.books[1].title).toBe("备份");
    expect(dump.pages.map((p) => [p.id, p.order])).toEqual([
      ["local-only", 5],
      ["p1", 1],
    ]);
    expect(ids(dump.strokes)).toEqual(["s1"]);
    expect(await dump.assets[0].blob.arrayBuffer()).toEqual(new Uint8Array([1, 2, 3]).buffer);
    expect(await db.getMeta("nas.lastSync")).toBe(1);
    expect(await db.listTombstones()).not.toContainEqual(tomb);
  });

  it("restoreAll takes back the deletion tombstones of the books and pages it restores, and only those", async () => {
    await db.putBook(book("b1"));
    await db.putBook(book("b2"));
    await db.putPages([page("p1", "b1", 0), page("p2", "b1", 1), page("q1", "b2", 0)]);
    await db.putStrokes([stroke("s1", "p1", 1)]);
    await db.deleteStrokes(["s1"]);
    await db.deleteBook("b1");
    await db.deletePage("q1");
    await db.restoreAll({ books: [book("b1")], pages: [page("p1", "b1", 0)], strokes: [], assets: [] });
    // p2 and q1 are not in the dump: their tombstones stay, as does the stroke's.
    expect(ids(await db.listTombstones()).sort()).toEqual(["tomb_p_p2", "tomb_p_q1", "tomb_s_p1_s1"]);
  });

  it("restoreAll renumbers a book whose kept pages share orders with restored ones, and counts its pages", async () => {
    // Backed up with a, b, c; then c deleted and d added at c's place.
    await db.putBook(book("b1", { pageCount: 3 }));
    await db.putPages([page("a", "b1", 0), page("b", "b1", 1), page("d", "b1", 2)]);
    await db.restoreAll({
      books: [book("b1", { pageCount: 3 })],
      pages: [page("a", "b1", 0), page("b", "b1", 1), page("c", "b1", 2)],
      strokes: [],
      assets: [],
    });
    expect((await db.listPages("b1")).map((p) => `${p.id}${p.order}`).join(" ")).toBe("a0 b1 c2 d3");
    expect((await db.getBook("b1"))!.pageCount).toBe(4);
  });

  it("restoreAll with a record it cannot store fails and stores nothing", async () => {
    const broken = { ...stroke("s", "p", 1), id: undefined } as unknown as Stroke;
    await expect(
      db.restoreAll({ books: [book("b1")], pages: [page("p1", "b1", 0)], strokes: [broken], assets: [] }),
    ).rejects.toThrow();
    expect(await db.dumpAll()).toEqual({ books: [], pages: [], strokes: [], assets: [] });
  });
});
