import {
  isErased,
  laterVersion,
  restoredStamp,
  sameInk,
  type Book,
  type Page,
  type PageInk,
} from "../store";
import * as libraryStore from "../store";
import { planLibrary, planPage, planPageList, type GoneBooks, type LibraryPlan, type PageAction, type PageListPlan, type PageRecord } from "./plan";
import { DavError, davClient, type DavClient, type DavEntry, type NasConfig } from "./dav";
import {
  base64ToBytes,
  bytesToBase64,
  inkDiffers,
  inkStamp,
  mergePageInk,
  NasFormatError,
  nasFormatProblem,
  isSafeNasId,
  parseDataUrl,
  readInkFile,
  readMetaJson,
  readPagesJson,
  pdfAssets,
  singlePdfAsset,
  toDataUrl,
  unsafeNasIdText,
  writeInkJson,
  writeMetaJson,
  writePagesJson,
} from "./formats";
import {
  NAS_BOOK_INCOMPLETE,
  NAS_META_UNREADABLE,
  NAS_PAGES_MISSING,
  NO_PAGES,
  PDF_ASSET_MISSING,
  PDF_DOWNLOAD_FAILED,
  STAGE_COMPARE,
  STAGE_CONNECT,
  STAGE_DONE,
  STAGE_RECEIVE,
  FOLDER_MISSING,
  SYNC_ALREADY_RUNNING,
  downloadFailedText,
  failureText,
  imageAssetMissing,
  inkUnreadableText,
  notWebDavText,
  MARKER_NOT_A_FILE,
  markerFailedText,
  unmarkFailedText,
  purgeFailedText,
  sniffImageType,
  stageSync,
  stageUpload,
  syncFailedText,
  connectionFailureText,
  uploadFailedText,
  type SyncProgress,
  type SyncResult,
} from "./syncLogic";

/** The per-page sync records (`PageRecord` by page id). */
export const META_PAGE_RECORDS = "nas.pageRecords";
export type PageRecords = Record<string, PageRecord>;
// The maps older versions kept instead; read once into the records.
export const META_PAGE_MARKS = "nas.pageMarks";
export const META_LAST_SYNC = "nas.lastSync";
// Byte length of each stroke file as this device last wrote or read it. The
// NAS gives file times in whole seconds, so a tablet write in the same second
// as ours leaves the time unchanged; a changed length still shows it.
export const META_PAGE_SIZES = "nas.pageSizes";

// Ids of the books this device purged for a NAS deletion marker or deleted
// itself with a marker pushed, with the time; one that is here again was
// brought back by a restore.
export const META_GONE_BOOKS = "nas.goneBooks";

// The ink print of each page (`inkPrint`) as this device last recorded its mark.
export const META_PAGE_PRINTS = "nas.pagePrints";



/** The store operations a sync calls. */
export type SyncStore = Pick<
  typeof libraryStore,
  | "foreignPages"
  | "foreignStrokes"
  | "getAsset"
  | "getBook"
  | "getMeta"
  | "getPage"
  | "listBooks"
  | "listPages"
  | "listTombstones"
  | "listTombstonesOf"
  | "purgeBook"
  | "putAsset"
  | "putBook"
  | "readPageInk"
  | "replacePages"
  | "setMeta"
  | "writePageInk"
>;

/** The two sides a sync works between, given to it rather than taken from modules. */
export interface SyncSides {
  store: SyncStore;
  dav: DavClient;
}

export interface Ctx extends SyncSides {
  config: NasConfig;
}

const bookFolder = (bookId: string) => `books/${bookId}`;
const withoutJson = (name: string) => name.replace(/\.json$/, "");
const utf8Length = (text: string) => new TextEncoder().encode(text).length;
const hasInk = (ink: PageInk) => ink.strokes.length > 0 || Object.keys(ink.deleted).length > 0;

// Ids from the NAS become request paths and database keys; one that could
// address another file is refused before anything is written.
function checkIds(ids: Iterable<string>): void {
  for (const id of ids) {
    if (!isSafeNasId(id)) throw new Error(unsafeNasIdText(id));
  }
}

// An undo brings a stroke back under its id with a later time. The other side
// may still hold it with its first time, which the deletion outranks; of two
// versions of one stroke, the later one is the one merged, so the undo stands.
function mergeInk(local: PageInk, remote: PageInk): PageInk {
  const localById = new Map(local.strokes.map((s) => [s.id, s]));
  const strokes = remote.strokes.map((s) => {
    const mine = localById.get(s.id);
    return mine ? laterVersion(mine, s) : s;
  });
  return mergePageInk(local, { ...remote, strokes });
}

/**
 * Stores a merge over this device's ink as it was read (`local`), in one
 * store transaction that keeps what was drawn or erased here since. A stroke
 * an undo brought back carries a later time than its deletion, and only that
 * time keeps it alive in later merges, so a later time is a change too.
 */
async function storeMergedInk(ctx: Ctx, pageId: string, merged: PageInk, local: PageInk): Promise<void> {
  const localById = new Map(local.strokes.map((s) => [s.id, s]));
  // The other side's version of a stroke wins, also when only its points or colour changed.
  const changed = merged.strokes.some((s) => {
    const mine = localById.get(s.id);
    return mine !== undefined && (!sameInk(mine, s) || mine.createdAt < s.createdAt);
  });
  if (changed || inkDiffers(merged, local)) await ctx.store.writePageInk(pageId, merged, local);
}

/** The per-book error for a NAS book whose ids are those of another local book: a copied folder. */
export const copiedFolderText = (what: "页面" | "笔迹", title: string) =>
  `它的${what}和《${title}》的${what}编号相同，像是 NAS 上复制出来的文件夹，已跳过`;

// Page and stroke ids are library-wide keys: a NAS book that reuses another
// local book's ids (a folder copied in a file manager) would move that book's
// pages and ink into itself. It is refused before anything of it is written.
async function refuseForeignPages(ctx: Ctx, bookId: string, pageIds: readonly string[]): Promise<void> {
  const foreign = await ctx.store.foreignPages(bookId, pageIds);
  if (foreign.size === 0) return;
  const owner = await ctx.store.getBook([...foreign.values()][0]!);
  throw new Error(copiedFolderText("页面", owner?.title ?? [...foreign.values()][0]!));
}

async function refuseForeignStrokes(ctx: Ctx, pageId: string, ink: PageInk, local?: PageInk): Promise<void> {
  const known = new Set(local?.strokes.map((s) => s.id));
  const foreign = await ctx.store.foreignStrokes(pageId, ink.strokes.map((s) => s.id).filter((id) => !known.has(id)));
  if (foreign.size === 0) return;
  const page = await ctx.store.getPage([...foreign.values()][0]!);
  const owner = page && (await ctx.store.getBook(page.bookId));
  throw new Error(copiedFolderText("笔迹", owner?.title ?? page?.bookId ?? [...foreign.values()][0]!));
}


/**
 * A clock-free summary of a page's ink here: its stroke ids with their
 * times and its deletions. The local stamp is a time and strokes merged in
 * from the tablet carry the tablet's clock; when that clock runs ahead, later
 * strokes drawn here do not raise the stamp, but they change this.
 */
export function inkPrint(ink: PageInk): string {
  const items = [
    ...ink.strokes.map((s) => `s${s.id}@${s.createdAt}`),
    ...Object.entries(ink.deleted).map(([id, at]) => `d${id}@${at}`),
  ].sort();
  let hash = 0x811c9dc5;
  for (const item of items) {
    for (let k = 0; k < item.length; k++) hash = Math.imul(hash ^ item.charCodeAt(k), 0x01000193);
    hash = Math.imul(hash ^ 0x0a, 0x01000193);
  }
  return `${items.length}:${(hash >>> 0).toString(36)}`;
}

/**
 * The page's ink as it stands here. A stroke stored although its own
 * tombstone is as late as its time was brought back by a restored backup
 * (which keeps the tombstones); like an undo, it gets a time after the erase,
 * or every merge would drop it again.
 */
async function liveLocalInk(ctx: Ctx, pageId: string): Promise<PageInk> {
  const ink = await ctx.store.readPageInk(pageId);
  let revived = false;
  const strokes = ink.strokes.map((stroke) => {
    const erasedAt = ink.deleted[stroke.id];
    if (!isErased(stroke.createdAt, erasedAt)) return stroke;
    revived = true;
    return { ...stroke, createdAt: restoredStamp(erasedAt, Date.now()) };
  });
  if (!revived) return ink;
  const back = { ...ink, strokes };
  await ctx.store.writePageInk(pageId, back, ink);
  return back;
}

async function blobBase64(blob: Blob): Promise<string> {
  return bytesToBase64(new Uint8Array(await blob.arrayBuffer()));
}

async function storeImageAsset(ctx: Ctx, folder: string, page: Page): Promise<void> {
  const b64 = await ctx.dav.readB64(ctx.config, `${folder}/images/${page.id}.bin`);
  if (b64 === null) return;
  const bytes = base64ToBytes(b64);
  await ctx.store.putAsset({
    id: page.assetId!,
    blob: new Blob([bytes as Uint8Array<ArrayBuffer>], { type: "image/*" }),
    mime: sniffImageType(bytes),
    name: `第 ${page.order + 1} 页`,
    size: bytes.length,
  });
}

/** Images the NAS has and this device lacks. PDFs travel only with a whole book. */
export async function fetchMissingImages(ctx: Ctx, folder: string, pages: readonly Page[]): Promise<void> {
  for (const page of pages) {
    if (page.kind !== "image" || !page.assetId) continue;
    if (await ctx.store.getAsset(page.assetId)) continue;
    await storeImageAsset(ctx, folder, page);
  }
}

async function uploadPdf(ctx: Ctx, folder: string, assetId: string): Promise<void> {
  const asset = await ctx.store.getAsset(assetId);
  if (!asset) throw new Error(PDF_ASSET_MISSING);
  await ctx.dav.writeB64(ctx.config, `${folder}/source.pdf`, await blobBase64(asset.blob), "application/pdf");
}

async function uploadImage(ctx: Ctx, folder: string, page: Page): Promise<void> {
  const asset = await ctx.store.getAsset(page.assetId!);
  if (!asset) throw new Error(imageAssetMissing(page.order + 1));
  await ctx.dav.writeB64(ctx.config, `${folder}/images/${page.id}.bin`, await blobBase64(asset.blob), asset.mime || "image/*");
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

/** What a run counts beside its books and pages. */
export interface Tally {
  /** Points, strokes and deletions read from the NAS and left out as not valid. */
  dropped: number;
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
  for (const page of pages) {
    if (page.kind === "image" && page.assetId) await uploadImage(ctx, folder, page);
  }

  const cover = book.coverThumb ? parseDataUrl(book.coverThumb) : null;
  if (cover) await ctx.dav.writeB64(ctx.config, `${folder}/cover.jpg`, bytesToBase64(cover.bytes), "image/jpeg");
  await ctx.dav.writeText(ctx.config, `${folder}/meta.json`, writeMetaJson(book, pages.length));
  await ctx.dav.writeText(ctx.config, `${folder}/pages.json`, writePagesJson(book.id, pages));

  const existing = options.mergeExistingInk ? await inkFiles(ctx, folder) : new Map<string, DavEntry>();
  let unreadable: string | undefined;
  for (const page of pages) {
    const local = await liveLocalInk(ctx, page.id);
    let ink = local;
    if (existing.has(page.id)) {
      const remote = await readRemoteInk(ctx, folder, page.id, options.tally);
      if (remote && !remote.ink && !remote.blank) {
        // Left as it is; the book's sync merges it once it reads.
        unreadable ??= inkUnreadableText(page.order + 1);
        continue;
      }
      if (remote?.ink) {
        await refuseForeignStrokes(ctx, page.id, remote.ink, local);
        ink = mergeInk(local, remote.ink);
        await storeMergedInk(ctx, page.id, ink, local);
      }
    }
    if (hasInk(ink)) await ctx.dav.writeText(ctx.config, inkPath(folder, page.id), writeInkJson(page.id, ink));
  }
  if (unreadable) throw new Error(unreadable);
}

const inkPath = (folder: string, pageId: string) => `${folder}/ink/${pageId}.json`;

// A book may have no ink folder (a tablet writes none for a book without ink).
async function inkFiles(ctx: Ctx, folder: string): Promise<Map<string, DavEntry>> {
  const entries = await ctx.dav.list(ctx.config, `${folder}/ink`, true);
  return new Map(entries.filter((e) => !e.isDir).map((e) => [withoutJson(e.name), e]));
}

interface RemoteInk {
  /** None when the file does not read as a stroke file. */
  ink: PageInk | null;
  size: number;
  /** The file holds nothing but white space: there is nothing in it to lose. */
  blank: boolean;
}

async function readRemoteInk(ctx: Ctx, folder: string, pageId: string, tally?: Tally): Promise<RemoteInk | null> {
  const text = await ctx.dav.readText(ctx.config, inkPath(folder, pageId));
  if (text === null) return null;
  const read = readInkFile(text, pageId);
  if (read && tally) tally.dropped += read.dropped;
  return { ink: read?.ink ?? null, size: utf8Length(text), blank: text.trim() === "" };
}

async function storePdfAsset(ctx: Ctx, folder: string, assetId: string, title: string): Promise<boolean> {
  const b64 = await ctx.dav.readB64(ctx.config, `${folder}/source.pdf`);
  if (!b64) return false;
  const bytes = base64ToBytes(b64);
  await ctx.store.putAsset({
    id: assetId,
    blob: new Blob([bytes as Uint8Array<ArrayBuffer>], { type: "application/pdf" }),
    mime: "application/pdf",
    name: `${title}.pdf`,
    size: bytes.length,
  });
  return true;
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
    if (!remote?.ink) continue;
    await refuseForeignStrokes(ctx, page.id, remote.ink);
    inks.set(page.id, remote.ink);
  }
  const now = Date.now();

  for (const assetId of pdfAssets(pages)) {
    if (await ctx.store.getAsset(assetId)) continue;
    if (!(await storePdfAsset(ctx, folder, assetId, meta.title))) throw new Error(PDF_DOWNLOAD_FAILED);
  }
  await fetchMissingImages(ctx, folder, pages);

  const coverB64 = await ctx.dav.readB64(ctx.config, `${folder}/cover.jpg`);
  const book: Book = {
    id: bookId,
    title: meta.title,
    coverColor: meta.color,
    createdAt: meta.createdAt || now,
    updatedAt: meta.updatedAt || now,
    lastPageOrder: 0,
    pageCount: pages.length,
    sortOrder: meta.sortOrder,
  };
  if (coverB64) book.coverThumb = toDataUrl(base64ToBytes(coverB64), "image/jpeg");
  await ctx.store.putBook(book);
  await ctx.store.replacePages(bookId, pages, []);

  const none: PageInk = { strokes: [], deleted: {} };
  for (const [pageId, ink] of inks) {
    // Stored as the format reads it: a stroke the file also lists as deleted
    // at or after its time is gone, not a stroke beside its tombstone.
    await ctx.store.writePageInk(pageId, mergePageInk(none, ink), none);
  }
}

export interface BookSyncCounts {
  merged: number;
  /** Values of the NAS's stroke files left out as not valid. */
  dropped?: number;
  pushed: number;
  pulled: number;
  /**
   * Set when the merged page list could not be written to the NAS (it breaks
   * the NAS format): the ink of the pages the NAS already has was still
   * exchanged, and the run reports this as the book's error.
   */
  problem?: string;
}

// Before the NAS is given a page list, it gets every file that list needs:
// the PDF when the NAS list had none of its pages, and missing image files.
async function uploadFilesForList(ctx: Ctx, folder: string, merged: Page[], remote: Page[]): Promise<void> {
  const pdfAsset = singlePdfAsset(merged);
  if (pdfAsset && !remote.some((p) => p.kind === "pdf" && p.assetId === pdfAsset)) {
    await uploadPdf(ctx, folder, pdfAsset);
  }
  const images = merged.filter((p) => p.kind === "image" && p.assetId);
  if (images.length === 0) return;
  const present = new Set((await ctx.dav.list(ctx.config, `${folder}/images`)).filter((e) => !e.isDir).map((e) => e.name));
  const missing = images.filter((p) => !present.has(`${p.id}.bin`));
  if (missing.length === 0) return;
  await ctx.dav.mkdirs(ctx.config, `${folder}/images`);
  for (const page of missing) await uploadImage(ctx, folder, page);
}

// Local assets the list needs but this device no longer has: the list cannot
// be written complete, so it is not written at all.
async function missingLocalFile(ctx: Ctx, merged: Page[], remote: Page[]): Promise<string | undefined> {
  const onNas = new Set(remote.map((p) => p.id));
  for (const page of merged) {
    if (onNas.has(page.id) || !page.assetId) continue;
    if (page.kind !== "pdf" && page.kind !== "image") continue;
    if (await ctx.store.getAsset(page.assetId)) continue;
    return page.kind === "pdf" ? PDF_ASSET_MISSING : imageAssetMissing(page.order + 1);
  }
  return undefined;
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

// Pages deleted here. A page stored despite its tombstone was brought back
// (a restored backup keeps the tombstones); it is alive, not deleted.
async function pagesDeletedHere(ctx: Ctx, bookId: string, local: readonly Page[]): Promise<Set<string>> {
  const present = new Set(local.map((p) => p.id));
  return new Set(
    (await ctx.store.listTombstonesOf(bookId)).filter((t) => t.kind === "page" && !present.has(t.targetId)).map((t) => t.targetId),
  );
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

/** One book's ink exchange under way: its folder, the stroke files as listed, what the run wrote. */
interface InkRun {
  folder: string;
  files: Map<string, DavEntry>;
  inkFolderReady: boolean;
  tally: Tally;
}

/** What one page's ink exchange did, for its counts and its sync record. */
interface PageOutcome {
  action: PageAction;
  /** The stroke file does not read: left as it is, with its record. */
  unreadable?: boolean;
  /** This run wrote the stroke file. */
  written?: boolean;
  /** The file's length as written or read. */
  size?: number;
  /** Stamp and print of the ink this run decided on. */
  stamp: number;
  print: string;
}

/** Carries out the page plan for one page: reads, merges and writes as it says, re-checking what it read. */
async function syncPageInk(ctx: Ctx, run: InkRun, page: Page, record: PageRecord | undefined): Promise<PageOutcome> {
  const localInk = await liveLocalInk(ctx, page.id);
  const outcome: PageOutcome = { action: "skip", stamp: inkStamp(localInk), print: inkPrint(localInk) };
  const plan = planPage({ file: run.files.get(page.id), record, localStamp: outcome.stamp, localPrint: outcome.print, hasInk: hasInk(localInk) });
  if (plan.action === "skip") return outcome;

  const pushInk = async (ink: PageInk) => {
    if (!run.inkFolderReady) {
      await ctx.dav.mkcol(ctx.config, `${run.folder}/ink`);
      run.inkFolderReady = true;
    }
    const text = writeInkJson(page.id, ink);
    await ctx.dav.writeText(ctx.config, inkPath(run.folder, page.id), text);
    outcome.size = utf8Length(text);
    outcome.written = true;
  };

  // A stroke file is never replaced without merging what it holds now: its
  // time has one-second resolution, so a same-second tablet write can hide
  // behind an unchanged time. Reading costs one request per changed page.
  let remoteInk: PageInk | null = null;
  if (plan.read) {
    const read = await readRemoteInk(ctx, run.folder, page.id, run.tally);
    // Perhaps caught while the tablet was writing it: a later run merges it once it reads.
    if (read && !read.ink && !read.blank) return { ...outcome, unreadable: true };
    if (read) {
      remoteInk = read.ink;
      outcome.size = read.size;
    }
  }
  if (!remoteInk) {
    if (!hasInk(localInk)) return outcome;
    await pushInk(localInk);
    return { ...outcome, action: "push" };
  }
  await refuseForeignStrokes(ctx, page.id, remoteInk, localInk);
  const mergedInk = mergeInk(localInk, remoteInk);
  await storeMergedInk(ctx, page.id, mergedInk, localInk);
  // What this run decided, not what is stored now: ink drawn or erased
  // meanwhile is kept by the store and must count as new next time.
  outcome.stamp = inkStamp(mergedInk);
  outcome.print = inkPrint(mergedInk);
  // A pull leaves the file alone unless this side holds strokes it lacks.
  if (plan.action !== "pull" || inkDiffers(mergedInk, remoteInk)) await pushInk(mergedInk);
  return { ...outcome, action: plan.action };
}

/**
 * A page's sync record after the run: files this run wrote with their new
 * time, every other file with the time it had when the run decided about it,
 * so that a tablet write landing in between is still seen by the next run.
 */
function recordAfter(file: DavEntry, outcome: PageOutcome, before: PageRecord | undefined): PageRecord {
  const record: PageRecord = { mtime: file.modified, stamp: outcome.stamp, size: outcome.size ?? before?.size ?? file.size, print: outcome.print };
  if (file.etag !== undefined) record.tag = file.etag;
  return record;
}

/** Syncs one book on both sides; `records` (the per-page sync records) is brought up to date in place. */
export async function syncBook(ctx: Ctx, book: Book, records: PageRecords): Promise<BookSyncCounts> {
  checkIds([book.id]);
  const folder = bookFolder(book.id);
  const tally: Tally = { dropped: 0 };
  const remote = await readRemotePages(ctx, book.id);
  const local = await ctx.store.listPages(book.id);
  if (remote.length === 0 && local.length > 0) {
    await uploadBook(ctx, book, { mergeExistingInk: true, tally });
    return { merged: 0, pushed: local.length, pulled: 0, dropped: tally.dropped };
  }
  checkIds(remote.map((p) => p.id));
  await refuseForeignPages(ctx, book.id, remote.map((p) => p.id));

  const listPlan = planPageList(local, remote, await pagesDeletedHere(ctx, book.id, local));
  const list = await applyPageList(ctx, book, listPlan, local, remote);
  let problem = list.problem;
  await fetchMissingImages(ctx, folder, listPlan.merged);
  // PDF pages the tablet added to a book that had none here would never show:
  // the NAS's one PDF is fetched once for them.
  const remotePdf = singlePdfAsset(remote);
  const pdfMissing = remotePdf && !(await ctx.store.getAsset(remotePdf)) && !(await storePdfAsset(ctx, folder, remotePdf, book.title));

  // With a list the NAS did not take, only the pages it already has exchange ink.
  const onNas = new Set(remote.map((p) => p.id));
  const inkPages = list.sent || !problem ? listPlan.merged : listPlan.merged.filter((p) => onNas.has(p.id));
  const files = await inkFiles(ctx, folder);
  // A tablet may write a book without its ink folder; stroke files need it.
  const run: InkRun = { folder, files, inkFolderReady: list.sent || files.size > 0, tally };
  const counts: BookSyncCounts = { merged: 0, pushed: 0, pulled: 0 };
  const outcomes = new Map<string, PageOutcome>();
  for (const page of inkPages) {
    const outcome = await syncPageInk(ctx, run, page, records[page.id]);
    outcomes.set(page.id, outcome);
    if (outcome.unreadable) problem ??= inkUnreadableText(page.order + 1);
    else if (outcome.action === "merge") counts.merged++;
    else if (outcome.action === "push") counts.pushed++;
    else if (outcome.action === "pull") counts.pulled++;
  }

  const written = [...outcomes.values()].some((o) => o.written);
  const after = written ? await inkFiles(ctx, folder) : files;
  for (const [pageId, outcome] of outcomes) {
    if (outcome.unreadable) continue;
    const file = outcome.written ? after.get(pageId) : files.get(pageId);
    if (file) records[pageId] = recordAfter(file, outcome, records[pageId]);
  }
  problem ??= pdfMissing ? PDF_DOWNLOAD_FAILED : undefined;
  if (problem) counts.problem = problem;
  counts.dropped = tally.dropped;
  return counts;
}

// A request that got no HTTP answer at all (the host's text, or the browser's
// TypeError): the NAS is away, and every later request of the run would fail
// the same way.
function isConnectionFailure(failure: unknown): boolean {
  return typeof failure === "string" || failure instanceof TypeError;
}

/** A run stopped at a failure that every further step would meet too. */
export class SyncStopped extends Error {
  constructor(message: string) {
    super(message);
    this.name = "SyncStopped";
  }
}

/** The configured folder is not on the NAS (404): the dialog offers to create it. */
export class FolderMissingError extends Error {
  constructor() {
    super(FOLDER_MISSING);
    this.name = "FolderMissingError";
  }
}

// The first listing says whether the address is a WebDAV folder at all.
function rootFailure(failure: unknown): Error {
  if (failure instanceof DavError) {
    if (failure.status === 404) return new FolderMissingError();
    // A plain web server answers a PROPFIND with a page, or refuses the method.
    if (failure.status < 300 || failure.status === 405 || failure.status === 501) return new Error(notWebDavText(failure.status));
    return failure;
  }
  return new Error(connectionFailureText(failure));
}

interface RunCounts extends Omit<SyncResult, "at"> {}

type BookFailed = (failure: unknown, text: (detail: string) => string) => void;

/**
 * Carries out the plan's deletions: markers withdrawn, books purged for a
 * marker, markers pushed for books deleted here. Returns the books whose
 * marker could not be withdrawn: they stay out of this run.
 */
async function applyDeletions(
  ctx: Ctx,
  plan: LibraryPlan,
  markers: Map<string, DavEntry>,
  localById: Map<string, Book>,
  storedGone: GoneBooks,
  result: RunCounts,
  bookFailed: BookFailed,
): Promise<Set<string>> {
  const gone = plan.gone;
  // A marker that could not be withdrawn keeps its book out of this run.
  const stillMarked = new Set<string>();
  try {
    for (const id of plan.unmark) {
      const book = localById.get(id)!;
      try {
        checkIds([id]);
        const marker = markers.get(id)!;
        // Only a marker file is withdrawn, never a folder of that name.
        if (marker.isDir) throw new Error(MARKER_NOT_A_FILE);
        await ctx.dav.remove(ctx.config, `deleted/books/${marker.name}`);
        delete gone[id];
      } catch (failure) {
        stillMarked.add(id);
        bookFailed(failure, (detail) => unmarkFailedText(book.title, detail));
      }
    }
    for (const id of plan.purge) {
      try {
        await ctx.store.purgeBook(id);
        result.removed++;
        gone[id] = Date.now();
      } catch (failure) {
        bookFailed(failure, (detail) => purgeFailedText(localById.get(id)!.title, detail));
      }
    }
    for (const id of plan.markDeleted) {
      try {
        checkIds([id]);
        await ctx.dav.writeText(ctx.config, `deleted/books/${id}.json`, JSON.stringify({ deletedAt: Date.now() }));
        gone[id] = Date.now();
      } catch (failure) {
        bookFailed(failure, markerFailedText);
      }
    }
  } finally {
    if (JSON.stringify(gone) !== JSON.stringify(storedGone)) await ctx.store.setMeta(META_GONE_BOOKS, gone);
  }

  return stillMarked;
}


let running: Promise<unknown> | null = null;

/** Whether a sync runs now, started from any dialog. */
export const syncRunning = () => running !== null;

/**
 * One two-way sync of the library. Only one runs at a time: a start while one
 * runs is refused. A run that stops at a connection failure resolves with
 * `stopped` set and what was done till then, and leaves the time of the last
 * sync as it was.
 */
export function runSync(
  config: NasConfig,
  progress?: (report: SyncProgress) => void,
  sides: SyncSides = { store: libraryStore, dav: davClient },
): Promise<SyncResult> {
  if (running) return Promise.reject(new Error(SYNC_ALREADY_RUNNING));
  const run = syncOnce({ ...sides, config }, progress);
  running = run;
  const done = () => {
    running = null;
  };
  run.then(done, done);
  return run;
}

async function syncOnce(ctx: Ctx, progress?: (report: SyncProgress) => void): Promise<SyncResult> {
  const report = (stage: string, current?: number, total?: number) =>
    progress?.(total === undefined ? { stage } : { stage, current, total });
  const result: RunCounts = {
    uploaded: 0,
    downloaded: 0,
    mergedPages: 0,
    pushedPages: 0,
    pulledPages: 0,
    removed: 0,
    dropped: 0,
    errors: [],
  };
  const tally: Tally = { dropped: 0 };
  // A per-book failure is recorded and the run goes on, unless the NAS is away.
  const bookFailed = (failure: unknown, text: (detail: string) => string) => {
    if (isConnectionFailure(failure)) throw new SyncStopped(connectionFailureText(failure));
    result.errors.push(text(failureText(failure)));
  };

  report(STAGE_CONNECT);
  try {
    await ctx.dav.list(ctx.config, "");
  } catch (failure) {
    throw rootFailure(failure);
  }
  let records: PageRecords | null = null;
  try {
    await ctx.dav.mkcol(ctx.config, "books");
    await ctx.dav.mkcol(ctx.config, "deleted");
    await ctx.dav.mkcol(ctx.config, "deleted/books");

    report(STAGE_COMPARE);
    const remoteBooks = (await ctx.dav.list(ctx.config, "books")).filter((e) => e.isDir).map((e) => e.name);
    const markers = new Map((await ctx.dav.list(ctx.config, "deleted/books")).map((e) => [withoutJson(e.name), e]));
    const localBooks = await ctx.store.listBooks();
    const localById = new Map(localBooks.map((b) => [b.id, b]));
    // A book stored here despite its tombstone was brought back by a restore.
    const localDeleted = (await ctx.store.listTombstones("book")).map((t) => t.targetId).filter((id) => !localById.has(id));
    const storedGone = (await ctx.store.getMeta<GoneBooks>(META_GONE_BOOKS)) ?? {};
    const plan = planLibrary({
      remoteBooks,
      markers: new Set(markers.keys()),
      localBooks: localBooks.map((b) => b.id),
      localDeleted,
      gone: storedGone,
    });
    const stillMarked = await applyDeletions(ctx, plan, markers, localById, storedGone, result, bookFailed);

    const both = plan.sync.filter((id) => !stillMarked.has(id)).map((id) => localById.get(id)!);
    const uploads = plan.upload.filter((id) => !stillMarked.has(id)).map((id) => localById.get(id)!);
    for (const [i, book] of uploads.entries()) {
      report(stageUpload(book.title), i + 1, uploads.length);
      try {
        await uploadBook(ctx, book, { tally });
        result.uploaded++;
      } catch (failure) {
        // Not in the listing but there: synced with what it holds, never sent over it.
        if (failure instanceof FolderExistsError) both.push(book);
        else bookFailed(failure, (detail) => uploadFailedText(book.title, detail));
      }
    }

    for (const [i, id] of plan.download.entries()) {
      report(STAGE_RECEIVE, i + 1, plan.download.length);
      try {
        await downloadBook(ctx, id, tally);
        result.downloaded++;
      } catch (failure) {
        bookFailed(failure, (detail) => downloadFailedText(id, detail));
      }
    }

    records = await loadPageRecords(ctx.store);
    for (const [i, book] of both.entries()) {
      report(stageSync(book.title), i + 1, both.length);
      try {
        const counts = await syncBook(ctx, book, records);
        result.mergedPages += counts.merged;
        result.pushedPages += counts.pushed;
        result.pulledPages += counts.pulled;
        tally.dropped += counts.dropped ?? 0;
        if (counts.problem) result.errors.push(syncFailedText(book.title, counts.problem));
      } catch (failure) {
        bookFailed(failure, (detail) => syncFailedText(book.title, detail));
      }
    }
  } catch (failure) {
    // Past the first listing, a request without an answer stops the run; what it did stands.
    if (!(failure instanceof SyncStopped) && !isConnectionFailure(failure)) throw failure;
    const stopped = failure instanceof SyncStopped ? failure.message : connectionFailureText(failure);
    if (records) await savePageRecords(ctx.store, records);
    report(STAGE_DONE);
    return { ...result, dropped: tally.dropped, stopped, at: 0 };
  }

  if (records) await savePageRecords(ctx.store, records);
  const at = Date.now();
  await ctx.store.setMeta(META_LAST_SYNC, at);
  report(STAGE_DONE);
  return { ...result, dropped: tally.dropped, at };
}

/**
 * The per-page sync records. Older versions kept the same facts in separate
 * maps (file time and stamp, length, print); those are read once into
 * records and cleared when the records are first saved.
 */
export async function loadPageRecords(store: Pick<SyncStore, "getMeta">): Promise<PageRecords> {
  const stored = await store.getMeta<PageRecords>(META_PAGE_RECORDS);
  if (stored) return { ...stored };
  const marks = (await store.getMeta<Record<string, [number, number]>>(META_PAGE_MARKS)) ?? {};
  const sizes = (await store.getMeta<Record<string, number>>(META_PAGE_SIZES)) ?? {};
  const prints = (await store.getMeta<Record<string, string>>(META_PAGE_PRINTS)) ?? {};
  const records: PageRecords = {};
  for (const [pageId, [mtime, stamp]] of Object.entries(marks)) {
    const record: PageRecord = { mtime, stamp };
    if (sizes[pageId] !== undefined) record.size = sizes[pageId];
    if (prints[pageId] !== undefined) record.print = prints[pageId];
    records[pageId] = record;
  }
  return records;
}

export async function savePageRecords(store: Pick<SyncStore, "setMeta">, records: PageRecords): Promise<void> {
  await store.setMeta(META_PAGE_RECORDS, records);
  for (const old of [META_PAGE_MARKS, META_PAGE_SIZES, META_PAGE_PRINTS]) await store.setMeta(old, undefined);
}
