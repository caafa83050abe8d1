import type { Book } from "../store";

/** A press on a book card held this long asks to delete the book. */
export const LONG_PRESS_MS = 600;

/** Books whose title contains the trimmed query, case-insensitively; all books for a blank query. */
export function filterBooks(books: readonly Book[], query: string): Book[] {
  const needle = query.trim().toLowerCase();
  if (needle === "") return [...books];
  return books.filter((book) => book.title.toLowerCase().includes(needle));
}

/** Reading progress in whole percent, halves rounded up. */
export function progressOf(book: Pick<Book, "pageCount" | "lastPageOrder">): number {
  if (!(book.pageCount > 0)) return 0;
  // One division keeps exact halves exact (1 of 8 pages is 12.5, shown as 13).
  const percent = Math.floor(((book.lastPageOrder + 1) * 100) / book.pageCount + 0.5);
  // After deletions the remembered page can lie past the end; the reader clamps it there.
  return Math.max(0, Math.min(100, percent));
}

export function bookMetaText(book: Pick<Book, "pageCount" | "lastPageOrder">): string {
  const progress = progressOf(book);
  return `${book.pageCount} 页 · ${progress > 0 ? `${progress}%` : "未开始"}`;
}

export function noResultText(query: string): string {
  return `没有找到「${query}」`;
}

/** Longest title the rename field takes; meta.json carries it to the tablet as it is. */
export const BOOK_TITLE_MAX = 120;

/** The title a rename stores: trimmed, inner runs of white space made one space; null when nothing is left. */
export function bookTitleFromField(value: string): string | null {
  const title = value.replace(/\s+/g, " ").trim().slice(0, BOOK_TITLE_MAX);
  return title === "" ? null : title;
}
