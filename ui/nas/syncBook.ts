// The steps of a sync run for one book: send it, receive it, or sync it page
// by page. Each reads both sides, asks the planners, and writes what they say.

import type { Book, Page, PageInk } from "../store";
import type { DavEntry } from "./dav";
import {
  NasFormatError,
  mergePageInk,
  nasFormatProblem,
  parseDataUrl,
  pdfAssets,
  readMetaJson,
  readPagesJson,
  singlePdfAsset,
  toDataUrl,
  writeMetaJson,
  writePagesJson,
} from "./formats";
import { planUploadInk } from "./inkPlan";
import {
  bookCounts,
  bookFromNas,
  imagePages,
  inkPagesOf,
  pagesDeletedHere,
  planPageList,
  recordsAfter,
  sendsBookAgain,
  type BookSyncCounts,
  type PageListPlan,
  type PageOutcome,
  type PageRecords,
} from "./plan";
import { bookFolder, checkIds, inkFiles, inkPath, type Ctx, type Tally } from "./sides";
import { fetchMissingImages, missingLocalFile, storePdfAsset, uploadFilesForList, uploadImage, uploadPdf } from "./syncAssets";
import {
  NAS_BOOK_INCOMPLETE,
  NAS_META_UNREADABLE,
  NAS_PAGES_MISSING,
  NO_PAGES,
  PDF_DOWNLOAD_FAILED,
  copiedFolderText,
  inkUnreadableText,
} from "./syncLogic";
import { liveLocalInk, readRemoteInk, refuseForeignStrokes, storeInk, syncPageInk, type InkRun } from "./syncPage";

export type { BookSyncCounts } from "./plan";

// Page and stroke ids are library-wide keys: a NAS book that reuses another
// local book's ids (a folder copied in a file manager) would move that book's
// pages and ink into itself. It is refused before anything of it is written.
async function refuseForeignPages(ctx: Ctx, bookId: string, pageIds: readonly string[]): Promise<void> {
  const foreign = await ctx.store.foreignPages(bookId, pageIds);
  if (foreign.size === 0) return;
  const owner = await ctx.store.getBook([...foreign.values()][0]!);
  throw new Error(copiedFolderText("页面", owner?.title ?? [...foreign.values()][0]!));
}

interface UploadOptions {
  /**
   * The book's folder may already hold stroke files (a book sent again because
   * its page list was unreadable): each is merged in before it is replaced.
   */
  mergeExistingInk?: boolean;
  /** Counts values of the NAS's stroke files left out as not valid. */
  tally?: Tally;
}

/**
 * The book's folder is on the NAS although the listing did not show it: the
 * book is synced with what is there instead of being sent over it.
 */
export class FolderExistsError extends Error {
  constructor() {
    super("NAS 上已经有这本书的文件夹");
    this.name = "FolderExistsError";
  }
}

export async function uploadBook(ctx: Ctx, book: Book, options: UploadOptions = {}): Promise<void> {
  const folder = bookFolder(book.id);
  const pages = await ctx.store.listPages(book.id);
  if (pages.length === 0) throw new Error(NO_PAGES);
  const problem = nasFormatProblem(pages);
  if (problem) throw new Error(problem);
  checkIds([book.id, ...pages.map((p) => p.id)]);

  // "books" exists: the run made sure of it.
  const created = await ctx.dav.mkcol(ctx.config, folder);
  if (!created && !options.mergeExistingInk) throw new FolderExistsError();
  await ctx.dav.mkcol(ctx.config, `${folder}/ink`);

  // The page list goes last among the book's files: a folder without it reads
  // as not uploaded yet, so a run cut off midway sends the whole book again
  // instead of leaving the tablet a list whose files never arrive.
  const pdfAsset = singlePdfAsset(pages);
  if (pdfAsset) await uploadPdf(ctx, folder, pdfAsset);

  await ctx.dav.mkcol(ctx.config, `${folder}/images`);
  for (const page of imagePages(pages)) await uploadImage(ctx, folder, page);

  const cover = book.coverThumb ? parseDataUrl(book.coverThumb) : null;
  if (cover) {
    await ctx.dav.writeBlob(ctx.config, `${folder}/cover.jpg`, new Blob([cover.bytes as Uint8Array<ArrayBuffer>]), "image/jpeg");
  }
  await ctx.dav.writeText(ctx.config, `${folder}/meta.json`, writeMetaJson(book, pages.length));
  await ctx.dav.writeText(ctx.config, `${folder}/pages.json`, writePagesJson(book.id, pages));

  const existing = options.mergeExistingInk ? await inkFiles(ctx, folder) : new Map<string, DavEntry>();
  let unreadable: string | undefined;
  for (const page of pages) {
    const local = await liveLocalInk(ctx, page.id);
    const remote = existing.has(page.id) ? await readRemoteInk(ctx, folder, page.id, options.tally) : null;
    await refuseForeignStrokes(ctx, page.id, remote, local);
    const writes = planUploadInk(page.id, local, remote);
    if (writes.unreadable) {
      // Left as it is; the book's sync merges it once it reads.
      unreadable ??= inkUnreadableText(page.order + 1);
      continue;
    }
    await storeInk(ctx, page.id, writes, local);
    if (writes.send !== undefined) await ctx.dav.writeText(ctx.config, inkPath(folder, page.id), writes.send);
  }
  if (unreadable) throw new Error(unreadable);
}

export async function downloadBook(ctx: Ctx, bookId: string, tally?: Tally): Promise<void> {
  checkIds([bookId]);
  const folder = bookFolder(bookId);
  const metaText = await ctx.dav.readText(ctx.config, `${folder}/meta.json`);
  if (!metaText) throw new Error(NAS_BOOK_INCOMPLETE);
  const pagesText = await ctx.dav.readText(ctx.config, `${folder}/pages.json`);
  if (!pagesText) throw new Error(NAS_PAGES_MISSING);
  const meta = readMetaJson(metaText);
  if (!meta) throw new Error(NAS_META_UNREADABLE);
  const pages = readPagesJson(pagesText, bookId);
  checkIds(pages.map((p) => p.id));
  await refuseForeignPages(ctx, bookId, pages.map((p) => p.id));
  // All stroke files are read before anything is stored, so a refused one leaves nothing behind.
  const inks = new Map<string, PageInk>();
  for (const page of pages) {
    const remote = await readRemoteInk(ctx, folder, page.id, tally);
    if (remote?.kind !== "ink") continue;
    await refuseForeignStrokes(ctx, page.id, remote);
    inks.set(page.id, remote.ink);
  }
  const now = Date.now();

  for (const assetId of pdfAssets(pages)) {
    if (await ctx.store.getAsset(assetId)) continue;
    if (!(await storePdfAsset(ctx, folder, assetId, meta.title))) throw new Error(PDF_DOWNLOAD_FAILED);
  }
  await fetchMissingImages(ctx, folder, pages);

  const coverFile = await ctx.dav.readBlob(ctx.config, `${folder}/cover.jpg`);
  const cover =
    coverFile && coverFile.size > 0 ? toDataUrl(new Uint8Array(await coverFile.arrayBuffer()), "image/jpeg") : undefined;
  await ctx.store.putBook(bookFromNas(bookId, meta, pages.length, now, cover));
  await ctx.store.replacePages(bookId, pages, []);

  const none: PageInk = { strokes: [], deleted: {} };
  for (const [pageId, ink] of inks) {
    // Stored as the format reads it: a stroke the file also lists as deleted
    // at or after its time is gone, not a stroke beside its tombstone.
    await ctx.store.writePageInk(pageId, mergePageInk(none, ink), none);
  }
}

// The book's page list on the NAS; none when it is missing or not JSON (a
// half-written file), which sends the book again.
async function readRemotePages(ctx: Ctx, bookId: string): Promise<Page[]> {
  const pagesText = await ctx.dav.readText(ctx.config, `${bookFolder(bookId)}/pages.json`);
  if (pagesText === null) return [];
  try {
    return readPagesJson(pagesText, bookId);
  } catch (failure) {
    // Fields of the wrong type are the tablet's data, not a half-written file: never written over.
    if (failure instanceof NasFormatError) throw failure;
    return [];
  }
}

/** Carries out a page-list plan; the problem that kept the list from the NAS, if one did. */
async function applyPageList(
  ctx: Ctx,
  book: Book,
  plan: PageListPlan,
  local: Page[],
  remote: Page[],
): Promise<{ problem?: string; sent: boolean }> {
  const folder = bookFolder(book.id);
  const { merged } = plan;
  let problem: string | undefined;
  let sent = false;
  if (plan.send) {
    problem = nasFormatProblem(merged) ?? (await missingLocalFile(ctx, merged, remote));
    if (!problem) {
      await ctx.dav.mkdirs(ctx.config, `${folder}/ink`);
      await uploadFilesForList(ctx, folder, merged, remote);
      // meta.json first: should the page list's write fail, the lists still
      // differ and the next run writes both again.
      await ctx.dav.writeText(ctx.config, `${folder}/meta.json`, writeMetaJson(book, merged.length));
      await ctx.dav.writeText(ctx.config, `${folder}/pages.json`, writePagesJson(book.id, merged));
      sent = true;
    }
  }
  if (plan.store) await ctx.store.replacePages(book.id, merged, local);
  return problem === undefined ? { sent } : { problem, sent };
}

/** Syncs one book on both sides; `records` (the per-page sync records) is brought up to date in place. */
export async function syncBook(ctx: Ctx, book: Book, records: PageRecords): Promise<BookSyncCounts> {
  checkIds([book.id]);
  const folder = bookFolder(book.id);
  const tally: Tally = { dropped: 0 };
  const remote = await readRemotePages(ctx, book.id);
  const local = await ctx.store.listPages(book.id);
  if (sendsBookAgain(local, remote)) {
    await uploadBook(ctx, book, { mergeExistingInk: true, tally });
    return { merged: 0, pushed: local.length, pulled: 0, dropped: tally.dropped };
  }
  checkIds(remote.map((p) => p.id));
  await refuseForeignPages(ctx, book.id, remote.map((p) => p.id));

  const listPlan = planPageList(local, remote, pagesDeletedHere(await ctx.store.listTombstonesOf(book.id), local));
  const list = await applyPageList(ctx, book, listPlan, local, remote);
  await fetchMissingImages(ctx, folder, listPlan.merged);
  // PDF pages the tablet added to a book that had none here would never show:
  // the NAS's one PDF is fetched once for them.
  const remotePdf = singlePdfAsset(remote);
  const pdfHere = remotePdf === undefined || !!(await ctx.store.getAsset(remotePdf));
  const pdfMissing = !pdfHere && !(await storePdfAsset(ctx, folder, remotePdf, book.title));

  const files = await inkFiles(ctx, folder);
  const run: InkRun = { folder, files, inkFolderReady: list.sent || files.size > 0, tally };
  const outcomes = new Map<string, PageOutcome>();
  const inOrder: Array<[Page, PageOutcome]> = [];
  for (const page of inkPagesOf(listPlan.merged, remote, list)) {
    const outcome = await syncPageInk(ctx, run, page, records[page.id]);
    outcomes.set(page.id, outcome);
    inOrder.push([page, outcome]);
  }

  const written = [...outcomes.values()].some((o) => o.written);
  const after = written ? await inkFiles(ctx, folder) : files;
  Object.assign(records, recordsAfter(outcomes, files, after, records));
  return bookCounts(inOrder, list.problem, pdfMissing, tally.dropped);
}
