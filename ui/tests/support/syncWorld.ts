// The desktop side of a sync test under Node: a fresh IndexedDB with fresh
// page-layer modules (so no connection leaks between tests), the real host
// bridge for dav_fetch, and small builders for local books.

import type { Book, Page, Stroke } from "../../store";
import { freshModules } from "./freshModules";

export type StoreModule = typeof import("../../store");
export type SyncModule = typeof import("../../nas/sync");
export type NasModule = typeof import("../../nas");

export interface Desk {
  store: StoreModule;
  sync: SyncModule;
  nas: NasModule;
}

export function freshDesk(): Promise<Desk> {
  return freshModules(async () => {
    const [store, sync, nas] = await Promise.all([import("../../store"), import("../../nas/sync"), import("../../nas")]);
    return { store, sync, nas };
  });
}

let counter = 0;
export const uid = (prefix: string) => `${prefix}_${Date.now().toString(36)}_${(++counter).toString(36)}`;

export function bookRecord(fields: Partial<Book> = {}): Book {
  const now = Date.now();
  return {
    id: uid("book"),
    title: "笔记",
    coverColor: "#8C4A3C",
    createdAt: now,
    updatedAt: now,
    lastPageOrder: 0,
    pageCount: 0,
    ...fields,
  };
}

export function blankPage(bookId: string, order: number, fields: Partial<Page> = {}): Page {
  return { id: uid("page"), bookId, order, kind: "blank", pattern: "ruled", width: 794, height: 1123, ...fields };
}

export function stroke(pageId: string, fields: Partial<Stroke> = {}): Stroke {
  counter++;
  return {
    id: uid("stroke"),
    pageId,
    tool: "pen",
    color: "#1F3A5F",
    width: 2.5,
    points: [
      { x: 0.1 + counter / 1e4, y: 0.2, p: 0.5 },
      { x: 0.35, y: 0.45, p: 0.8 },
    ],
    createdAt: Date.now(),
    ...fields,
  };
}

/** A notebook of blank pages stored locally; returns the book and its pages. */
export async function localNotebook(
  store: StoreModule,
  pageCount: number,
  fields: Partial<Book> = {},
): Promise<{ book: Book; pages: Page[] }> {
  const book = bookRecord({ pageCount, ...fields });
  const pages = Array.from({ length: pageCount }, (_, i) => blankPage(book.id, i));
  await store.putBook(book);
  await store.putPages(pages);
  return { book, pages };
}

export async function strokeIds(store: StoreModule, pageId: string): Promise<string[]> {
  return (await store.listStrokes(pageId)).map((s) => s.id).sort();
}

/** Waits until the clock has moved on, so stamps of later edits are larger. */
export async function nextMillisecond(): Promise<void> {
  const start = Date.now();
  while (Date.now() === start) await new Promise((r) => setTimeout(r, 1));
}
