import {
  coverColorFor,
  defaultPageSize,
  BOOK_GONE,
  getBook,
  insertPages,
  newId,
  pageFieldsOf,
  putAsset,
  putBook,
  putPages,
  updateBook,
  type Book,
  type Page,
} from "../store";
import { ingestFiles, releaseIngest } from "./importers";
import type { ImportedPage, ProgressCallback } from "./types";

export const maxNotebookPages = 200;

export function newBook(title: string, pageCount: number, coverThumb?: string): Book {
  const now = Date.now();
  const book: Book = {
    id: newId("book"),
    title,
    coverColor: coverColorFor(title),
    createdAt: now,
    updatedAt: now,
    lastPageOrder: 0,
    pageCount,
  };
  if (coverThumb !== undefined) book.coverThumb = coverThumb;
  return book;
}

function pagesFor(bookId: string, imported: readonly ImportedPage[], firstOrder: number): Page[] {
  return imported.map((item, i) => ({
    id: newId("page"),
    bookId,
    order: firstOrder + i,
    ...pageFieldsOf(item.source),
    width: item.width,
    height: item.height,
  }));
}

/**
 * Reads the files into a new book and stores it. An abort of `signal` stops
 * the reading between files and pages; once storing has begun it goes on to
 * the end, so a book is stored whole or not at all.
 */
export async function importAsNewBook(files: readonly File[], onProgress?: ProgressCallback, signal?: AbortSignal): Promise<string> {
  onProgress?.({ stage: "正在解析文件", fraction: 0 });
  const result = await ingestFiles(files, onProgress, signal);
  if (signal?.aborted) {
    releaseIngest(result);
    signal.throwIfAborted();
  }
  const book = newBook(result.title, result.pages.length, result.coverThumb);
  for (const asset of result.assets) await putAsset(asset);
  const pages = pagesFor(book.id, result.pages, 0);
  await putBook(book);
  await putPages(pages);
  onProgress?.({ stage: "完成", current: pages.length, total: pages.length, fraction: 1 });
  return book.id;
}

export interface AppendResult {
  added: number;
  firstOrder: number;
  /** The book's pages as stored right after the insertion. */
  pages: Page[];
}

export async function appendToBook(
  bookId: string,
  files: readonly File[],
  position: number,
  onProgress?: ProgressCallback,
  insert: (bookId: string, at: number, pages: readonly Page[]) => Promise<Page[]> = insertPages,
): Promise<AppendResult> {
  const book = await getBook(bookId);
  if (!book) throw new Error(BOOK_GONE);
  onProgress?.({ stage: "正在解析文件" });
  const result = await ingestFiles(files, onProgress);
  for (const asset of result.assets) await putAsset(asset);
  if (!book.coverThumb && result.coverThumb !== undefined) await updateBook(bookId, { coverThumb: result.coverThumb });
  // The read of the page list and the insertion are one transaction: the
  // reader lets the user delete a page while the files are being read.
  const added = pagesFor(bookId, result.pages, 0);
  const pages = await insert(bookId, position, added);
  const firstOrder = Math.max(0, pages.findIndex((p) => p.id === added[0]?.id));
  onProgress?.({ stage: "完成", current: added.length, total: added.length });
  return { added: added.length, firstOrder, pages };
}

/** A page count as a notebook takes it: whole, 1 … 200. */
export function notebookPageCount(count: number): number {
  const whole = Math.floor(count);
  if (Number.isNaN(whole)) return 1;
  return Math.max(1, Math.min(maxNotebookPages, whole));
}

export function newBlankPage(bookId: string, order: number, pattern = "ruled"): Page {
  return {
    id: newId("page"),
    bookId,
    order,
    kind: "blank",
    pattern,
    width: defaultPageSize.width,
    height: defaultPageSize.height,
  };
}

export async function createNotebook(count = 1, title = "新笔记"): Promise<string> {
  const pageCount = notebookPageCount(count);
  const book = newBook(title, pageCount);
  await putBook(book);
  await putPages(Array.from({ length: pageCount }, (_, order) => newBlankPage(book.id, order, "ruled")));
  return book.id;
}
