import { openDB, type DBSchema, type IDBPDatabase, type IDBPTransaction, type StoreNames } from "idb";
import { erasedStamp, isErased, restoredStamp } from "./inkTime";
import { assetIdOf, bookTombstoneId, pageTombstoneId, sourceOf, strokeTombstoneId } from "./model";
import type { Asset, Book, LibraryDump, MetaEntry, Page, PageInk, Stroke, Tombstone, TombstoneKind } from "./types";

export const LIBRARY_DB_NAME = "pennark";
export const LIBRARY_DB_VERSION = 2;

export interface LibraryDbSchema extends DBSchema {
  books: { key: string; value: Book; indexes: { "by-updated": number } };
  pages: { key: string; value: Page; indexes: { "by-book": string } };
  assets: { key: string; value: Asset };
  strokes: { key: string; value: Stroke; indexes: { "by-page": string } };
  meta: { key: string; value: MetaEntry };
  tombstones: { key: string; value: Tombstone; indexes: { "by-owner": string; "by-kind": string } };
}

export type LibraryDb = IDBPDatabase<LibraryDbSchema>;
type StoreName = StoreNames<LibraryDbSchema>;
type WriteTx<S extends StoreName[]> = IDBPTransaction<LibraryDbSchema, S, "readwrite">;
type ReadTx<S extends StoreName[]> = IDBPTransaction<LibraryDbSchema, S, "readonly">;

let opening: Promise<LibraryDb> | null = null;
// Set once a connection has been lost under the page: from then on a failed
// open is tried again by the next operation, since the storage may come back.
let reopening = false;

// The web view may close the connection under the page (its storage process
// ended, or another connection asks for a newer version). The next operation
// then opens a new one instead of failing on the dead one for good.
function forget(conn: Promise<LibraryDb>): void {
  if (opening !== conn) return;
  opening = null;
  reopening = true;
}

// One connection for the life of the page while it lasts. A failed first open
// stays failed (a database newer than this program will not become older), so
// every later operation reports the same storage error.
export function openLibraryDb(): Promise<LibraryDb> {
  if (!opening) {
    const attempt: Promise<LibraryDb> = openDB<LibraryDbSchema>(LIBRARY_DB_NAME, LIBRARY_DB_VERSION, {
      upgrade(db, oldVersion) {
        if (oldVersion < 1) {
          db.createObjectStore("books", { keyPath: "id" }).createIndex("by-updated", "updatedAt");
          db.createObjectStore("pages", { keyPath: "id" }).createIndex("by-book", "bookId");
          db.createObjectStore("assets", { keyPath: "id" });
          db.createObjectStore("strokes", { keyPath: "id" }).createIndex("by-page", "pageId");
        }
        if (oldVersion < 2) {
          db.createObjectStore("meta", { keyPath: "key" });
          const tombstones = db.createObjectStore("tombstones", { keyPath: "id" });
          tombstones.createIndex("by-owner", "ownerId");
          tombstones.createIndex("by-kind", "kind");
        }
      },
      blocking() {
        // Another connection wants a newer version: let it have the database.
        forget(attempt);
        void attempt.then((db) => db.close());
      },
      terminated() {
        forget(attempt);
      },
    });
    opening = attempt;
    if (reopening) attempt.catch(() => forget(attempt));
  }
  return opening;
}

/** Failures that a new connection may cure: the old one was closed or closing. */
function connectionFailure(failure: unknown): boolean {
  const name = failure instanceof Error || failure instanceof DOMException ? failure.name : "";
  return name === "InvalidStateError" || name === "AbortError" || name === "UnknownError" || name === "TransactionInactiveError";
}

// Runs body on the open connection; when that connection turns out to be gone,
// once more on a new one. Every operation is one request or one transaction,
// so a failed first run stored nothing and running it again is safe.
async function withDb<T>(body: (db: LibraryDb) => Promise<T>): Promise<T> {
  const conn = openLibraryDb();
  const db = await conn;
  try {
    return await body(db);
  } catch (failure) {
    if (!connectionFailure(failure)) throw failure;
    forget(conn);
    return body(await openLibraryDb());
  }
}

// Runs body in one transaction and resolves once it has committed. A body that
// throws (a record without its key throws before any request exists) aborts the
// transaction, so nothing of it is stored.
async function inTransaction<S extends StoreName[], M extends IDBTransactionMode, T>(
  stores: S,
  mode: M,
  body: (tx: IDBPTransaction<LibraryDbSchema, S, M>) => Promise<T>,
): Promise<T> {
  return withDb(async (db) => {
    const tx = db.transaction(stores, mode);
    let result: T;
    try {
      result = await body(tx);
    } catch (failure) {
      tx.done.catch(() => {});
      try {
        tx.abort();
      } catch {
        // Already aborted by the failed request.
      }
      throw failure;
    }
    await tx.done;
    return result;
  });
}

// Writes are not awaited one by one: the transaction's completion reports the
// first failure, and a record that throws while the rest are being queued must
// not leave the earlier requests' rejections unhandled.
function queue<T>(request: Promise<T>): Promise<T> {
  request.catch(() => {});
  return request;
}

function readingTime(book: Book): number {
  return typeof book.lastReadAt === "number" ? book.lastReadAt : book.updatedAt;
}

// --- meta ---

export async function getMeta<T = unknown>(key: string): Promise<T | undefined> {
  return withDb(async (db) => {
    const entry = await db.get("meta", key);
    return entry?.value as T | undefined;
  });
}

export async function setMeta(key: string, value: unknown): Promise<void> {
  return withDb(async (db) => {
    await db.put("meta", { key, value });
  });
}

// --- books ---

/** Most recently read first; equal times keep the store's id order. */
export async function listBooks(): Promise<Book[]> {
  return withDb(async (db) => {
    const books = await db.getAll("books");
    return books.sort((a, b) => readingTime(b) - readingTime(a));
  });
}

/**
 * listBooks for a caller that holds an earlier listing and knows that since
 * then books were only changed through operations that stamp updatedAt with
 * the time (the reader's): reads just the books stamped after the newest stamp
 * in the earlier listing, plus the ids of all, instead of every book with its
 * cover picture. Unchanged books are the earlier listing's own objects.
 */
export async function listBooksSince(previous: readonly Book[]): Promise<Book[]> {
  if (previous.length === 0) return listBooks();
  const newest = Math.max(...previous.map((b) => b.updatedAt));
  // Books stamped in the same millisecond as the newest known one are read again too.
  const [ids, changed] = await withDb(async (db) => {
    const tx = db.transaction("books");
    const [keys, stamped] = await Promise.all([
      tx.store.getAllKeys(),
      tx.store.index("by-updated").getAll(IDBKeyRange.lowerBound(newest)),
      tx.done,
    ]);
    return [keys, stamped] as const;
  });
  const fresh = new Map(changed.map((b) => [b.id, b]));
  const known = new Map(previous.map((b) => [b.id, b]));
  const books: Book[] = [];
  for (const id of ids) {
    const book = fresh.get(id) ?? known.get(id);
    // A book that came in with an older stamp: only a full listing is sure.
    if (!book) return listBooks();
    books.push(book);
  }
  return books.sort((a, b) => readingTime(b) - readingTime(a));
}

export async function getBook(bookId: string): Promise<Book | undefined> {
  return withDb(async (db) => {
    return db.get("books", bookId);
  });
}

export async function putBook(book: Book): Promise<void> {
  return withDb(async (db) => {
    await db.put("books", book);
  });
}

export type BookFields = Partial<Omit<Book, "id">>;

// Read and write share one transaction: the reader turns pages without waiting
// for the previous call, and a separate read would let a later write put back
// fields an earlier one had just changed (a page count, say).
export async function updateBook(bookId: string, fields: BookFields): Promise<void> {
  await inTransaction(["books"], "readwrite", async (tx) => {
    const books = tx.objectStore("books");
    const old = await books.get(bookId);
    if (!old) return;
    queue(books.put({ ...old, ...fields, updatedAt: Date.now() }));
  });
}

async function deletePageStrokes(tx: WriteTx<["pages", "strokes", ...StoreName[]]>, pageIds: string[]): Promise<void> {
  const strokes = tx.objectStore("strokes");
  const keyLists = await Promise.all(pageIds.map((id) => queue(strokes.index("by-page").getAllKeys(id))));
  for (const key of keyLists.flat()) queue(strokes.delete(key));
}

/** The user's deletion: page and book tombstones, and clean-up of assets no other page needs. */
export async function deleteBook(bookId: string): Promise<void> {
  const stores: ["books", "pages", "strokes", "assets", "tombstones"] = ["books", "pages", "strokes", "assets", "tombstones"];
  await inTransaction(stores, "readwrite", async (tx) => {
    const now = Date.now();
    const pagesStore = tx.objectStore("pages");
    const tombstones = tx.objectStore("tombstones");
    const pages = await pagesStore.index("by-book").getAll(bookId);
    const noted = new Set<string>();
    for (const page of pages) {
      const assetId = assetIdOf(sourceOf(page));
      if (assetId !== undefined) noted.add(assetId);
    }
    await deletePageStrokes(tx, pages.map((p) => p.id));
    for (const page of pages) {
      queue(pagesStore.delete(page.id));
      queue(tombstones.put({ id: pageTombstoneId(page.id), kind: "page", targetId: page.id, ownerId: bookId, deletedAt: now }));
    }
    if (noted.size > 0) {
      for (const page of await pagesStore.getAll()) {
        const assetId = assetIdOf(sourceOf(page));
        if (assetId !== undefined) noted.delete(assetId);
      }
      const assets = tx.objectStore("assets");
      for (const id of noted) queue(assets.delete(id));
    }
    queue(tx.objectStore("books").delete(bookId));
    queue(tombstones.put({ id: bookTombstoneId(bookId), kind: "book", targetId: bookId, ownerId: bookId, deletedAt: now }));
  });
}

/** Removal because the NAS deleted the book: no tombstones, assets kept. */
export async function purgeBook(bookId: string): Promise<void> {
  await inTransaction(["books", "pages", "strokes"], "readwrite", async (tx) => {
    const pagesStore = tx.objectStore("pages");
    const pageIds = await pagesStore.index("by-book").getAllKeys(bookId);
    await deletePageStrokes(tx, pageIds);
    for (const id of pageIds) queue(pagesStore.delete(id));
    queue(tx.objectStore("books").delete(bookId));
  });
}

// --- pages ---

/** Ascending order; equal orders keep id order. */
export async function listPages(bookId: string): Promise<Page[]> {
  return withDb(async (db) => {
    const pages = await db.getAllFromIndex("pages", "by-book", bookId);
    return pages.sort((a, b) => a.order - b.order);
  });
}

export async function getPage(pageId: string): Promise<Page | undefined> {
  return withDb((db) => db.get("pages", pageId));
}

export async function putPages(pages: Page[]): Promise<void> {
  await inTransaction(["pages"], "readwrite", async (tx) => {
    for (const page of pages) queue(tx.objectStore("pages").put(page));
  });
}

// Deletes a page and its strokes and writes its tombstone when it existed.
// Returns what went, so that the deletion can be undone.
async function deletePageIn(
  tx: WriteTx<["pages", "strokes", "tombstones", ...StoreName[]]>,
  pageId: string,
): Promise<{ page: Page | undefined; strokes: Stroke[] }> {
  const pagesStore = tx.objectStore("pages");
  const page = await pagesStore.get(pageId);
  const strokes = await strokesOfPage(tx, pageId);
  for (const stroke of strokes) queue(tx.objectStore("strokes").delete(stroke.id));
  queue(pagesStore.delete(pageId));
  if (page) {
    queue(tx.objectStore("tombstones").put({
      id: pageTombstoneId(pageId),
      kind: "page",
      targetId: pageId,
      ownerId: page.bookId,
      deletedAt: Date.now(),
    }));
  }
  return { page, strokes };
}

/** Leaves a gap in the orders; `removePage` closes it in the same transaction. */
export async function deletePage(pageId: string): Promise<void> {
  await inTransaction(["pages", "strokes", "tombstones"], "readwrite", async (tx) => {
    await deletePageIn(tx, pageId);
  });
}

/** Missing ids are skipped but still counted in the book's pageCount. */
export async function reorderPages(bookId: string, pageIds: string[]): Promise<void> {
  await inTransaction(["pages", "books"], "readwrite", async (tx) => {
    const pagesStore = tx.objectStore("pages");
    const books = tx.objectStore("books");
    const pages = await Promise.all(pageIds.map((id) => queue(pagesStore.get(id))));
    pages.forEach((page, order) => {
      if (page) queue(pagesStore.put({ ...page, order }));
    });
    const book = await books.get(bookId);
    if (book) queue(books.put({ ...book, pageCount: pageIds.length, updatedAt: Date.now() }));
  });
}

/** A record the sync would move from one book or page to another: ids are library-wide keys. */
export class ForeignRecordError extends Error {
  readonly id: string;
  /** The book (of a page) or page (of a stroke) the record belongs to. */
  readonly owner: string;
  constructor(kind: "page" | "stroke", id: string, owner: string) {
    super(kind === "page" ? `页面 ${id} 属于另一本书（${owner}）` : `笔迹 ${id} 属于另一页（${owner}）`);
    this.name = "ForeignRecordError";
    this.id = id;
    this.owner = owner;
  }
}

/**
 * Of the given ids, those of pages of a book other than `bookId`, with that
 * book: stored there, or deleted there (a page tombstone it owns).
 */
export async function foreignPages(bookId: string, pageIds: readonly string[]): Promise<Map<string, string>> {
  return inTransaction(["pages", "tombstones"], "readonly", async (tx) => {
    const [found, tombs] = await Promise.all([
      Promise.all(pageIds.map((id) => tx.objectStore("pages").get(id))),
      Promise.all(pageIds.map((id) => tx.objectStore("tombstones").get(pageTombstoneId(id)))),
    ]);
    const foreign = new Map<string, string>();
    pageIds.forEach((id, k) => {
      const owner = found[k]?.bookId ?? tombs[k]?.ownerId;
      if (owner !== undefined && owner !== bookId) foreign.set(id, owner);
    });
    return foreign;
  });
}

/** Of the given ids, those stored as strokes of a page other than `pageId`, with that page. */
export async function foreignStrokes(pageId: string, strokeIds: readonly string[]): Promise<Map<string, string>> {
  return inTransaction(["strokes"], "readonly", async (tx) => {
    const found = await Promise.all(strokeIds.map((id) => tx.objectStore("strokes").get(id)));
    return new Map(found.filter((s): s is Stroke => !!s && s.pageId !== pageId).map((s) => [s.id, s.pageId]));
  });
}

/**
 * Makes the book's pages the given list (sync), relative to `base`, the list
 * the caller read before it merged: pages of `base` left out are removed,
 * pages of `base` deleted since stay deleted, and pages added since are kept
 * where they stand. No tombstones; strokes untouched. A page stored in
 * another book is never moved: the whole write is refused.
 */
export async function replacePages(bookId: string, pages: readonly Page[], base: readonly Page[]): Promise<void> {
  await inTransaction(["pages", "books"], "readwrite", async (tx) => {
    const pagesStore = tx.objectStore("pages");
    const books = tx.objectStore("books");
    const stored = await Promise.all(pages.map((p) => pagesStore.get(p.id)));
    stored.forEach((found) => {
      if (found && found.bookId !== bookId) throw new ForeignRecordError("page", found.id, found.bookId);
    });
    const current = (await pagesStore.index("by-book").getAll(bookId)).sort(byOrder);
    const inBase = new Set(base.map((p) => p.id));
    const currentIds = new Set(current.map((p) => p.id));
    const wanted = new Set(pages.map((p) => p.id));
    const list = pages.filter((p) => !inBase.has(p.id) || currentIds.has(p.id));
    // Each page added since goes after the page it followed, as far as that one stays.
    current.forEach((page, k) => {
      if (inBase.has(page.id) || wanted.has(page.id)) return;
      let at = 0;
      for (let j = k - 1; j >= 0; j--) {
        const before = list.findIndex((p) => p.id === current[j]!.id);
        if (before >= 0) {
          at = before + 1;
          break;
        }
      }
      list.splice(at, 0, page);
    });
    const keep = new Set(list.map((p) => p.id));
    for (const page of current) {
      if (!keep.has(page.id)) queue(pagesStore.delete(page.id));
    }
    const before = new Map(current.map((p) => [p.id, p]));
    list.forEach((page, order) => {
      const next = { ...page, bookId, order };
      const old = before.get(page.id);
      if (!old || JSON.stringify(old) !== JSON.stringify(next)) queue(pagesStore.put(next));
    });
    const book = await books.get(bookId);
    if (book && book.pageCount !== list.length) queue(books.put({ ...book, pageCount: list.length }));
  });
}

/** The book is gone (deleted or removed by sync) while pages were being added to it. */
export const BOOK_GONE = "这本书已经不在了";

function byOrder(a: Page, b: Page): number {
  return a.order - b.order;
}

// Gives the pages orders 0 … n−1 in list order, writing only those whose order
// changes, and sets the book's page count; within the caller's transaction.
function renumber(tx: WriteTx<["pages", "books", ...StoreName[]]>, book: Book, pages: Page[]): Page[] {
  const pagesStore = tx.objectStore("pages");
  const numbered = pages.map((page, order) => {
    if (page.order === order) return page;
    const moved = { ...page, order };
    queue(pagesStore.put(moved));
    return moved;
  });
  queue(tx.objectStore("books").put({ ...book, pageCount: numbered.length, updatedAt: Date.now() }));
  return numbered;
}

/**
 * Inserts new pages at a position of the book (clamped to 0 … page count; a
 * fraction counts as the whole position below) and renumbers the pages after
 * them, in one transaction with the read of the list, so that a page deleted
 * meanwhile cannot be written back. Returns the book's pages as stored.
 */
export async function insertPages(bookId: string, at: number, pages: readonly Page[]): Promise<Page[]> {
  return inTransaction(["pages", "books"], "readwrite", async (tx) => {
    const book = await tx.objectStore("books").get(bookId);
    if (!book) throw new Error(BOOK_GONE);
    const existing = (await tx.objectStore("pages").index("by-book").getAll(bookId)).sort(byOrder);
    const position = Math.max(0, Math.min(existing.length, Math.floor(at) || 0));
    const pagesStore = tx.objectStore("pages");
    const added = pages.map((page, i) => {
      const stored = { ...page, bookId, order: position + i };
      queue(pagesStore.put(stored));
      return stored;
    });
    return renumber(tx, book, [...existing.slice(0, position), ...added, ...existing.slice(position)]);
  });
}

/**
 * Moves one page of a book to a new position, reading and renumbering the list
 * in one transaction so that a page added or deleted meanwhile is kept as it
 * is. Returns the book's pages as stored.
 */
export async function movePage(bookId: string, pageId: string, to: number): Promise<Page[]> {
  return inTransaction(["pages", "books"], "readwrite", async (tx) => {
    const book = await tx.objectStore("books").get(bookId);
    if (!book) throw new Error(BOOK_GONE);
    const existing = (await tx.objectStore("pages").index("by-book").getAll(bookId)).sort(byOrder);
    const from = existing.findIndex((p) => p.id === pageId);
    if (from < 0) return existing;
    const [moving] = existing.splice(from, 1);
    existing.splice(Math.max(0, Math.min(existing.length, Math.floor(to) || 0)), 0, moving);
    return renumber(tx, book, existing);
  });
}

/** A page the user deleted: the book's pages after it, and the page with the strokes that went with it. */
export interface RemovedPage {
  pages: Page[];
  page: Page | undefined;
  strokes: Stroke[];
}

/**
 * The user's deletion of one page of a book: its strokes go, a page tombstone
 * is written, and the remaining pages are renumbered with the book's count,
 * all in one transaction.
 */
export async function removePage(bookId: string, pageId: string): Promise<RemovedPage> {
  return inTransaction(["pages", "books", "strokes", "tombstones"], "readwrite", async (tx) => {
    const { page, strokes } = await deletePageIn(tx, pageId);
    const pagesStore = tx.objectStore("pages");
    const remaining = (await pagesStore.index("by-book").getAll(bookId)).filter((p) => p.id !== pageId).sort(byOrder);
    const book = await tx.objectStore("books").get(bookId);
    return { pages: book ? renumber(tx, book, remaining) : remaining, page, strokes };
  });
}

/**
 * Undoes `removePage`: the page goes back at `at` (clamped) with `strokes`,
 * and its tombstone is withdrawn so that a sync does not delete it on the NAS.
 * `erased` are strokes the page held whose erasing had not been stored yet:
 * they get their tombstones now, or a sync would bring them back. Returns the
 * book's pages as stored.
 */
export async function restorePage(
  bookId: string,
  page: Page,
  strokes: readonly Stroke[],
  at: number,
  erased: readonly Stroke[] = [],
): Promise<Page[]> {
  return inTransaction(["pages", "books", "strokes", "tombstones"], "readwrite", async (tx) => {
    const book = await tx.objectStore("books").get(bookId);
    if (!book) throw new Error(BOOK_GONE);
    const existing = (await tx.objectStore("pages").index("by-book").getAll(bookId)).filter((p) => p.id !== page.id).sort(byOrder);
    const position = Math.max(0, Math.min(existing.length, Math.floor(at) || 0));
    const back = { ...page, bookId, order: position };
    queue(tx.objectStore("pages").put(back));
    const tombstones = tx.objectStore("tombstones");
    const now = Date.now();
    const [keptErasedAt, erasedAt] = await Promise.all(
      [strokes, erased].map((list) => Promise.all(list.map(async (s) => (await tombstones.get(strokeTombstoneId(page.id, s.id)))?.deletedAt))),
    );
    strokes.forEach((stroke, k) => {
      // Shown when the page went, so it stays: later than an erase stored before the page went.
      const createdAt = isErased(stroke.createdAt, keptErasedAt![k]) ? restoredStamp(keptErasedAt![k], now) : stroke.createdAt;
      queue(tx.objectStore("strokes").put({ ...stroke, pageId: page.id, createdAt }));
    });
    erased.forEach((stroke, k) => {
      const deletedAt = erasedStamp(stroke.createdAt, now);
      if ((erasedAt![k] ?? -Infinity) >= deletedAt) return;
      queue(tombstones.put({ id: strokeTombstoneId(page.id, stroke.id), kind: "stroke", targetId: stroke.id, ownerId: page.id, deletedAt }));
    });
    queue(tombstones.delete(pageTombstoneId(page.id)));
    return renumber(tx, book, [...existing.slice(0, position), back, ...existing.slice(position)]);
  });
}

// --- assets ---

export async function putAsset(asset: Asset): Promise<void> {
  return withDb(async (db) => {
    await db.put("assets", asset);
  });
}

export async function getAsset(assetId: string): Promise<Asset | undefined> {
  return withDb(async (db) => {
    return db.get("assets", assetId);
  });
}

// --- strokes ---

async function strokesOfPage(tx: ReadTx<["strokes", ...StoreName[]]> | WriteTx<["strokes", ...StoreName[]]>, pageId: string) {
  const strokes = await tx.objectStore("strokes").index("by-page").getAll(pageId);
  return strokes.sort((a, b) => a.createdAt - b.createdAt);
}

/** Ascending createdAt; equal times keep id order. */
export async function listStrokes(pageId: string): Promise<Stroke[]> {
  return withDb(async (db) => {
    const strokes = await db.getAllFromIndex("strokes", "by-page", pageId);
    return strokes.sort((a, b) => a.createdAt - b.createdAt);
  });
}

export async function putStrokes(strokes: Stroke[]): Promise<void> {
  if (strokes.length === 0) return;
  await inTransaction(["strokes"], "readwrite", async (tx) => {
    for (const stroke of strokes) queue(tx.objectStore("strokes").put(stroke));
  });
}

type StrokeWriteTx = IDBPTransaction<LibraryDbSchema, ["strokes", "tombstones"], "readwrite">;

/**
 * Deletes the strokes that exist, each leaving a tombstone stamped with the
 * time, or just after the stroke's own time when that is later (a tablet
 * whose clock runs ahead). Returns the stamps, by stroke id.
 */
async function eraseStrokesIn(tx: StrokeWriteTx, strokeIds: string[]): Promise<Map<string, number>> {
  const stamps = new Map<string, number>();
  const now = Date.now();
  const strokesStore = tx.objectStore("strokes");
  const tombstones = tx.objectStore("tombstones");
  const found = await Promise.all(strokeIds.map((id) => queue(strokesStore.get(id))));
  for (const stroke of found) {
    if (!stroke) continue;
    const deletedAt = erasedStamp(stroke.createdAt, now);
    stamps.set(stroke.id, deletedAt);
    queue(strokesStore.delete(stroke.id));
    queue(tombstones.put({ id: strokeTombstoneId(stroke.pageId, stroke.id), kind: "stroke", targetId: stroke.id, ownerId: stroke.pageId, deletedAt }));
  }
  return stamps;
}

/** The user's erasing: one stroke tombstone per existing stroke. Returns the stamps, by stroke id. */
export async function deleteStrokes(strokeIds: string[]): Promise<Map<string, number>> {
  if (strokeIds.length === 0) return new Map();
  return inTransaction(["strokes", "tombstones"], "readwrite", (tx) => eraseStrokesIn(tx, strokeIds));
}

/**
 * Stores new strokes and erases others (with tombstones, as `deleteStrokes`)
 * in one transaction: a changed stroke is a new one that replaces the old.
 * Returns the erase stamps, by stroke id.
 */
export async function replaceStrokes(strokes: Stroke[], strokeIds: string[]): Promise<Map<string, number>> {
  if (strokes.length === 0 && strokeIds.length === 0) return new Map();
  return inTransaction(["strokes", "tombstones"], "readwrite", async (tx) => {
    const stamps = await eraseStrokesIn(tx, strokeIds);
    for (const stroke of strokes) queue(tx.objectStore("strokes").put(stroke));
    return stamps;
  });
}

// --- tombstones and page ink ---

export async function listTombstones(kind?: TombstoneKind): Promise<Tombstone[]> {
  return withDb(async (db) => {
    return kind === undefined ? db.getAll("tombstones") : db.getAllFromIndex("tombstones", "by-kind", kind);
  });
}

/** The tombstones a book or page owns: a book's deleted pages, a page's deleted strokes. */
export async function listTombstonesOf(ownerId: string): Promise<Tombstone[]> {
  return withDb((db) => db.getAllFromIndex("tombstones", "by-owner", ownerId));
}

/** Changes whenever a stroke of the page is added or deleted; 0 for a page without ink history. */
export async function pageInkStamp(pageId: string): Promise<number> {
  return inTransaction(["strokes", "tombstones"], "readonly", async (tx) => {
    const [strokes, tombstones] = await Promise.all([
      tx.objectStore("strokes").index("by-page").getAll(pageId),
      tx.objectStore("tombstones").index("by-owner").getAll(pageId),
    ]);
    let stamp = 0;
    for (const stroke of strokes) stamp = Math.max(stamp, stroke.createdAt);
    for (const tombstone of tombstones) stamp = Math.max(stamp, tombstone.deletedAt);
    return stamp;
  });
}

export async function readPageInk(pageId: string): Promise<PageInk> {
  return inTransaction(["strokes", "tombstones"], "readonly", async (tx) => {
    const [strokes, tombstones] = await Promise.all([
      strokesOfPage(tx, pageId),
      tx.objectStore("tombstones").index("by-owner").getAll(pageId),
    ]);
    const deleted: Record<string, number> = {};
    for (const tombstone of tombstones) {
      if (tombstone.kind === "stroke") deleted[tombstone.targetId] = tombstone.deletedAt;
    }
    return { strokes, deleted };
  });
}

/** Whether two versions of a stroke draw the same. */
export function sameInk(a: Stroke, b: Stroke): boolean {
  if (a.points.length !== b.points.length || a.width !== b.width || a.color !== b.color || a.tool !== b.tool) {
    return false;
  }
  return a.points.every((p, i) => {
    const q = b.points[i];
    return p.x === q.x && p.y === q.y && p.p === q.p;
  });
}

/**
 * Stores a page's ink as sync merged it, relative to `base`, the ink the sync
 * read before it merged: strokes of `base` the merge left out are removed,
 * new and changed strokes are written (a later time counts as a change: it is
 * an undo), and every tombstone, none made earlier than the one stored.
 * Strokes drawn or brought back (later) since `base` was read stay, and
 * strokes erased since stay erased. A stroke stored on another page is never
 * moved: the whole write is refused. Nothing is written for a page that is no
 * longer stored.
 */
export async function writePageInk(pageId: string, ink: PageInk, base: PageInk): Promise<void> {
  await inTransaction(["pages", "strokes", "tombstones"], "readwrite", async (tx) => {
    const strokesStore = tx.objectStore("strokes");
    const tombstones = tx.objectStore("tombstones");
    if (!(await tx.objectStore("pages").get(pageId))) return;
    const current = new Map((await strokesStore.index("by-page").getAll(pageId)).map((s) => [s.id, s]));
    const erased = new Map(
      (await tombstones.index("by-owner").getAll(pageId)).filter((t) => t.kind === "stroke").map((t) => [t.targetId, t.deletedAt]),
    );
    const newIds = ink.strokes.filter((s) => !current.has(s.id)).map((s) => s.id);
    const elsewhere = await Promise.all(newIds.map((id) => strokesStore.get(id)));
    for (const found of elsewhere) {
      if (found && found.pageId !== pageId) throw new ForeignRecordError("stroke", found.id, found.pageId);
    }
    const baseTimes = new Map(base.strokes.map((s) => [s.id, s.createdAt]));
    const inBase = new Set(baseTimes.keys());
    const wanted = new Set(ink.strokes.map((s) => s.id));
    for (const id of inBase) {
      const now = current.get(id);
      if (wanted.has(id) || !now) continue;
      // Brought back since the read (an undo), later than every erase the merge knows: it stays.
      const erasedAt = Object.hasOwn(ink.deleted, id) ? ink.deleted[id] : undefined;
      if (now.createdAt > baseTimes.get(id)! && !isErased(now.createdAt, erasedAt)) continue;
      queue(strokesStore.delete(id));
    }
    for (const stroke of ink.strokes) {
      const stored = current.get(stroke.id);
      if (!stored) {
        // Erased here since the read: the erase stands.
        if (inBase.has(stroke.id) || isErased(stroke.createdAt, erased.get(stroke.id))) continue;
        queue(strokesStore.put({ ...stroke, pageId }));
      } else if (stroke.createdAt > stored.createdAt || (stroke.createdAt === stored.createdAt && !sameInk(stored, stroke))) {
        queue(strokesStore.put({ ...stroke, pageId }));
      }
    }
    for (const [strokeId, deletedAt] of Object.entries(ink.deleted)) {
      if ((erased.get(strokeId) ?? -Infinity) >= deletedAt) continue;
      queue(
        tombstones.put({ id: strokeTombstoneId(pageId, strokeId), kind: "stroke", targetId: strokeId, ownerId: pageId, deletedAt }),
      );
    }
  });
}

// --- whole library ---

/** Four separate reads started together, each in key order; not one snapshot. */
export async function dumpAll(): Promise<LibraryDump> {
  return withDb(async (db) => {
    const [books, pages, strokes, assets] = await Promise.all([
      db.getAll("books"),
      db.getAll("pages"),
      db.getAll("strokes"),
      db.getAll("assets"),
    ]);
    return { books, pages, strokes, assets };
  });
}

/**
 * Puts every record of the dump over what is stored; deletes no record. All or
 * nothing. A restored book or page loses its deletion tombstone: kept, it would
 * make the next sync delete again what the user has just brought back.
 */
export async function restoreAll(dump: LibraryDump): Promise<void> {
  await inTransaction(["books", "pages", "strokes", "assets", "tombstones"], "readwrite", async (tx) => {
    const books = tx.objectStore("books");
    const pages = tx.objectStore("pages");
    const strokes = tx.objectStore("strokes");
    const assets = tx.objectStore("assets");
    const tombstones = tx.objectStore("tombstones");
    for (const book of dump.books) queue(books.put(book));
    for (const page of dump.pages) queue(pages.put(page));
    for (const stroke of dump.strokes) queue(strokes.put(stroke));
    for (const asset of dump.assets) queue(assets.put(asset));
    for (const book of dump.books) queue(tombstones.delete(bookTombstoneId(book.id)));
    for (const page of dump.pages) queue(tombstones.delete(pageTombstoneId(page.id)));
    const restored = new Set(dump.pages.map((p) => p.id));
    for (const book of dump.books) await settleBookPages(pages, book, restored, (fixed) => queue(books.put(fixed)));
  });
}

// --- restore in steps ---
//
// A large restore is written in many transactions, so that neither the page
// nor one transaction holds the whole archive. For the user it stays all or
// nothing: each batch of records is written in place together with what it
// undoes (the ids it added, the records and tombstones it replaced), under a
// marker that also lists the assets that were not here. The last step settles
// page orders and removes the marker and the undo in one transaction; until
// then, a failure or the next start puts the library back as it was.
// Records already stored exactly as restored are left alone.

export const RESTORE_MARKER = "restore.marker";
const restoreUndoKey = (n: number) => `restore.undo.${n}`;

export type RestoreKind = "books" | "pages" | "strokes";

interface RestoreMarker {
  state: "writing";
  /** The kind of each batch written so far, in order; each has its undo entry. */
  kinds: RestoreKind[];
  /** Assets this restore added (not replaced): what a roll-back removes. */
  newAssets: string[];
}

/** What one batch changed, so that a roll-back can put it back. */
interface RestoreUndo {
  kind: RestoreKind;
  /** Ids the batch added. */
  added: string[];
  /** The records it replaced, as they were. */
  replaced: (Book | Page | Stroke)[];
  /** The deletion tombstones it removed. */
  tombstones: Tombstone[];
  /** Every id of a batch of books or pages, changed or not: what the end settles. */
  ids?: string[];
}

/** Whether two stored values are the same: plain objects, arrays and primitives. */
function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameValue(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b) || Object.getPrototypeOf(a) !== Object.prototype || Object.getPrototypeOf(b) !== Object.prototype) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  for (const key of keys) {
    if (!Object.hasOwn(b, key) || !sameValue((a as Record<string, unknown>)[key], (b as Record<string, unknown>)[key])) return false;
  }
  return true;
}

/** Starts a restore, settling any earlier one that was interrupted. */
export async function beginRestore(): Promise<void> {
  await settleInterruptedRestore();
  const marker: RestoreMarker = { state: "writing", kinds: [], newAssets: [] };
  await setMeta(RESTORE_MARKER, marker);
}

/**
 * Writes one batch of records over what is stored, with its undo, in one
 * transaction. A restored book or page loses its deletion tombstone.
 */
export async function writeRestoreBatch(kind: RestoreKind, records: readonly Book[] | readonly Page[] | readonly Stroke[]): Promise<void> {
  if (records.length === 0) return;
  await inTransaction(["meta", kind, "tombstones"], "readwrite", async (tx) => {
    const meta = tx.objectStore("meta");
    const store = tx.objectStore(kind) as unknown as IDBPObjectStoreLike;
    const tombstones = tx.objectStore("tombstones");
    const marker = await readMarkerIn(meta);
    // Which ids are stored: one key read over the batch's range (a backup lists them in key order).
    let low = records[0].id;
    let high = low;
    for (const record of records) {
      if (record.id < low) low = record.id;
      if (record.id > high) high = record.id;
    }
    const stored = new Set((await store.getAllKeys(IDBKeyRange.bound(low, high))) as string[]);
    const present = records.filter((r) => stored.has(r.id));
    const tombIds = kind === "strokes" ? [] : records.map((r) => (kind === "books" ? bookTombstoneId(r.id) : pageTombstoneId(r.id)));
    const [olds, tombs] = await Promise.all([
      Promise.all(present.map((r) => queue(store.get(r.id)))),
      Promise.all(tombIds.map((id) => queue(tombstones.get(id)))),
    ]);
    const old = new Map(present.map((r, k) => [r.id, olds[k]]));
    const undo: RestoreUndo = { kind, added: [], replaced: [], tombstones: [] };
    if (kind !== "strokes") undo.ids = records.map((r) => r.id);
    const seen = new Set<string>();
    for (const record of records) {
      const before = old.get(record.id);
      if (before === undefined) {
        if (!seen.has(record.id)) undo.added.push(record.id);
      } else if (sameValue(before, record) && !seen.has(record.id)) {
        continue;
      } else if (!seen.has(record.id)) {
        undo.replaced.push(before);
      }
      seen.add(record.id);
      queue(store.put(record));
    }
    for (const tomb of tombs) {
      if (!tomb) continue;
      undo.tombstones.push(tomb);
      queue(tombstones.delete(tomb.id));
    }
    queue(meta.put({ key: restoreUndoKey(marker.kinds.length), value: undo }));
    queue(meta.put({ key: RESTORE_MARKER, value: { ...marker, kinds: [...marker.kinds, kind] } }));
  });
}

// The calls writeRestoreBatch makes on whichever record store it writes.
interface IDBPObjectStoreLike {
  getAllKeys(range: IDBKeyRange): Promise<IDBValidKey[]>;
  get(id: string): Promise<Book | Page | Stroke | undefined>;
  put(record: Book | Page | Stroke): Promise<unknown>;
}

async function readMarkerIn(meta: { get(key: string): Promise<MetaEntry | undefined> }): Promise<RestoreMarker> {
  const marker = (await meta.get(RESTORE_MARKER))?.value as RestoreMarker | undefined;
  if (marker?.state !== "writing") throw new Error("restore marker missing");
  return marker;
}

/** Writes assets in one transaction, noting in the marker those that were not stored before. */
export async function restoreAssets(assets: readonly Asset[]): Promise<void> {
  if (assets.length === 0) return;
  await inTransaction(["meta", "assets"], "readwrite", async (tx) => {
    const meta = tx.objectStore("meta");
    const store = tx.objectStore("assets");
    const marker = await readMarkerIn(meta);
    const added: string[] = [];
    for (const asset of assets) if ((await store.getKey(asset.id)) === undefined) added.push(asset.id);
    for (const asset of assets) queue(store.put(asset));
    if (added.length > 0) queue(meta.put({ key: RESTORE_MARKER, value: { ...marker, newAssets: [...marker.newAssets, ...added] } }));
  });
}

/**
 * Ends the restore: page orders and counts of the restored books settled,
 * the undo and the marker removed, in one transaction.
 */
export async function commitRestore(): Promise<void> {
  await inTransaction(["meta", "books", "pages"], "readwrite", async (tx) => {
    const meta = tx.objectStore("meta");
    const marker = await readMarkerIn(meta);
    const restored: Record<"books" | "pages", Set<string>> = { books: new Set(), pages: new Set() };
    for (const [n, kind] of marker.kinds.entries()) {
      if (kind === "strokes") continue;
      const undo = (await meta.get(restoreUndoKey(n)))?.value as RestoreUndo | undefined;
      for (const id of undo?.ids ?? []) restored[kind].add(id);
    }
    const books = tx.objectStore("books");
    const pages = tx.objectStore("pages");
    const restoredPages = restored.pages;
    for (const bookId of restored.books) {
      const book = await books.get(bookId);
      if (book) await settleBookPages(pages, book, restoredPages, (fixed) => queue(books.put(fixed)));
    }
    for (let n = 0; n < marker.kinds.length; n++) queue(meta.delete(restoreUndoKey(n)));
    queue(meta.delete(RESTORE_MARKER));
  });
}

/**
 * Puts the library back as it was before the restore: batch by batch from
 * the last, each step in one transaction, so that a roll-back cut short
 * goes on at the next start. Added assets go unless a page refers to them.
 */
export async function abandonRestore(): Promise<void> {
  for (;;) {
    const more = await inTransaction(["meta", "books", "pages", "strokes", "tombstones"], "readwrite", async (tx) => {
      const meta = tx.objectStore("meta");
      const marker = (await meta.get(RESTORE_MARKER))?.value as RestoreMarker | undefined;
      if (marker?.state !== "writing" || marker.kinds.length === 0) return false;
      const n = marker.kinds.length - 1;
      const undo = (await meta.get(restoreUndoKey(n)))?.value as RestoreUndo | undefined;
      if (undo) {
        const store = tx.objectStore(undo.kind) as unknown as IDBPObjectStoreLike & { delete(id: string): Promise<void> };
        for (const id of undo.added) queue(store.delete(id));
        for (const record of undo.replaced) queue(store.put(record));
        const tombstones = tx.objectStore("tombstones");
        for (const tomb of undo.tombstones) queue(tombstones.put(tomb));
      }
      queue(meta.delete(restoreUndoKey(n)));
      queue(meta.put({ key: RESTORE_MARKER, value: { ...marker, kinds: marker.kinds.slice(0, n) } }));
      return true;
    });
    if (!more) break;
  }
  // A marker of another form (an older program's) goes too, with the assets it lists.
  const marker = await getMeta<Partial<RestoreMarker>>(RESTORE_MARKER);
  if (!marker) return;
  const keep = new Set<string>();
  await withDb(async (db) => {
    // An asset a page refers to is kept: some other write brought that page meanwhile.
    for (const page of await db.getAll("pages")) {
      const source = sourceOf(page);
      if (source.type !== "blank") keep.add(source.assetId);
    }
  });
  await inTransaction(["meta", "assets"], "readwrite", async (tx) => {
    const assets = tx.objectStore("assets");
    for (const id of marker.newAssets ?? []) if (!keep.has(id)) queue(assets.delete(id));
    queue(tx.objectStore("meta").delete(RESTORE_MARKER));
  });
}

/** At start: rolls back a restore that did not end. */
export async function settleInterruptedRestore(): Promise<void> {
  if (await getMeta(RESTORE_MARKER)) await abandonRestore();
}

/**
 * Pages kept here beside the restored ones keep their orders, unless one
 * shares an order with a restored page: then the book is renumbered 0 … n−1
 * (restored pages first on a tie). The count follows the pages either way.
 */
async function settleBookPages(
  pages: { index(name: "by-book"): { getAll(key: string): Promise<Page[]> }; put(page: Page): Promise<unknown> },
  book: Book,
  restored: ReadonlySet<string>,
  putBookRecord: (book: Book) => void,
): Promise<void> {
  const list = (await pages.index("by-book").getAll(book.id)).sort(
    (a, b) => a.order - b.order || Number(restored.has(b.id)) - Number(restored.has(a.id)),
  );
  if (new Set(list.map((p) => p.order)).size < list.length) {
    list.forEach((page, order) => {
      if (page.order !== order) queue(pages.put({ ...page, order }));
    });
  }
  if (book.pageCount !== list.length) putBookRecord({ ...book, pageCount: list.length });
}
