import {
  foreignPages,
  foreignStrokes,
  getAsset,
  getBook,
  getMeta,
  getPage,
  isErased,
  laterVersion,
  restoredStamp,
  listBooks,
  listPages,
  listTombstones,
  listTombstonesOf,
  sameInk,
  purgeBook,
  putAsset,
  putBook,
  readPageInk,
  replacePages,
  setMeta,
  writePageInk,
  type Book,
  type Page,
  type PageInk,
} from "../store";
import { DavError, davClient, type DavEntry, type NasConfig } from "./dav";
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
  mergePageLists,
  pageListsDiffer,
  purgeFailedText,
  sniffImageType,
  stageSync,
  stageUpload,
  syncFailedText,
  connectionFailureText,
  uploadFailedText,
  type PageMarks,
  type SyncProgress,
  type SyncResult,
} from "./syncLogic";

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
type GoneBooks = Record<string, number>;

// The ink print of each page (`inkPrint`) as this device last recorded its mark.
export const META_PAGE_PRINTS = "nas.pagePrints";

/** What this device keeps beside the page marks: stroke-file lengths and ink prints, by page id. */
export interface KnownFiles {
  sizes: Record<string, number>;
  prints: Record<string, string>;
  /** Entity tags of the stroke files as last listed, where the server gives them. */
  tags?: Record<string, string>;
}

export const META_PAGE_TAGS = "nas.pageTags";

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
async function storeMergedInk(pageId: string, merged: PageInk, local: PageInk): Promise<void> {
  const localById = new Map(local.strokes.map((s) => [s.id, s]));
  // The other side's version of a stroke wins, also when only its points or colour changed.
  const changed = merged.strokes.some((s) => {
    const mine = localById.get(s.id);
    return mine !== undefined && (!sameInk(mine, s) || mine.createdAt < s.createdAt);
  });
  if (changed || inkDiffers(merged, local)) await writePageInk(pageId, merged, local);
}

/** The per-book error for a NAS book whose ids are those of another local book: a copied folder. */
export const copiedFolderText = (what: "页面" | "笔迹", title: string) =>
  `它的${what}和《${title}》的${what}编号相同，像是 NAS 上复制出来的文件夹，已跳过`;

// Page and stroke ids are library-wide keys: a NAS book that reuses another
// local book's ids (a folder copied in a file manager) would move that book's
// pages and ink into itself. It is refused before anything of it is written.
async function refuseForeignPages(bookId: string, pageIds: readonly string[]): Promise<void> {
  const foreign = await foreignPages(bookId, pageIds);
  if (foreign.size === 0) return;
  const owner = await getBook([...foreign.values()][0]!);
  throw new Error(copiedFolderText("页面", owner?.title ?? [...foreign.values()][0]!));
}

async function refuseForeignStrokes(pageId: string, ink: PageInk, local?: PageInk): Promise<void> {
  const known = new Set(local?.strokes.map((s) => s.id));
  const foreign = await foreignStrokes(pageId, ink.strokes.map((s) => s.id).filter((id) => !known.has(id)));
  if (foreign.size === 0) return;
  const page = await getPage([...foreign.values()][0]!);
  const owner = page && (await getBook(page.bookId));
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
async function liveLocalInk(pageId: string): Promise<PageInk> {
  const ink = await readPageInk(pageId);
  let revived = false;
  const strokes = ink.strokes.map((stroke) => {
    const erasedAt = ink.deleted[stroke.id];
    if (!isErased(stroke.createdAt, erasedAt)) return stroke;
    revived = true;
    return { ...stroke, createdAt: restoredStamp(erasedAt, Date.now()) };
  });
  if (!revived) return ink;
  const back = { ...ink, strokes };
  await writePageInk(pageId, back, ink);
  return back;
}

async function blobBase64(blob: Blob): Promise<string> {
  return bytesToBase64(new Uint8Array(await blob.arrayBuffer()));
}

async function storeImageAsset(config: NasConfig, folder: string, page: Page): Promise<void> {
  const b64 = await davClient.readB64(config, `${folder}/images/${page.id}.bin`);
  if (b64 === null) return;
  const bytes = base64ToBytes(b64);
  await putAsset({
    id: page.assetId!,
    blob: new Blob([bytes as Uint8Array<ArrayBuffer>], { type: "image/*" }),
    mime: sniffImageType(bytes),
    name: `第 ${page.order + 1} 页`,
    size: bytes.length,
  });
}

/** Images the NAS has and this device lacks. PDFs travel only with a whole book. */
export async function fetchMissingImages(config: NasConfig, folder: string, pages: readonly Page[]): Promise<void> {
  for (const page of pages) {
    if (page.kind !== "image" || !page.assetId) continue;
    if (await getAsset(page.assetId)) continue;
    await storeImageAsset(config, folder, page);
  }
}

async function uploadPdf(config: NasConfig, folder: string, assetId: string): Promise<void> {
  const asset = await getAsset(assetId);
  if (!asset) throw new Error(PDF_ASSET_MISSING);
  await davClient.writeB64(config, `${folder}/source.pdf`, await blobBase64(asset.blob), "application/pdf");
}

async function uploadImage(config: NasConfig, folder: string, page: Page): Promise<void> {
  const asset = await getAsset(page.assetId!);
  if (!asset) throw new Error(imageAssetMissing(page.order + 1));
  await davClient.writeB64(config, `${folder}/images/${page.id}.bin`, await blobBase64(asset.blob), asset.mime || "image/*");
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

export async function uploadBook(config: NasConfig, book: Book, options: UploadOptions = {}): Promise<void> {
  const folder = bookFolder(book.id);
  const pages = await listPages(book.id);
  if (pages.length === 0) throw new Error(NO_PAGES);
  const problem = nasFormatProblem(pages);
  if (problem) throw new Error(problem);
  checkIds([book.id, ...pages.map((p) => p.id)]);

  // "books" exists: the run made sure of it.
  const created = await davClient.mkcol(config, folder);
  if (!created && !options.mergeExistingInk) throw new FolderExistsError();
  await davClient.mkcol(config, `${folder}/ink`);

  // The page list goes last among the book's files: a folder without it reads
  // as not uploaded yet, so a run cut off midway sends the whole book again
  // instead of leaving the tablet a list whose files never arrive.
  const pdfAsset = singlePdfAsset(pages);
  if (pdfAsset) await uploadPdf(config, folder, pdfAsset);

  await davClient.mkcol(config, `${folder}/images`);
  for (const page of pages) {
    if (page.kind === "image" && page.assetId) await uploadImage(config, folder, page);
  }

  const cover = book.coverThumb ? parseDataUrl(book.coverThumb) : null;
  if (cover) await davClient.writeB64(config, `${folder}/cover.jpg`, bytesToBase64(cover.bytes), "image/jpeg");
  await davClient.writeText(config, `${folder}/meta.json`, writeMetaJson(book, pages.length));
  await davClient.writeText(config, `${folder}/pages.json`, writePagesJson(book.id, pages));

  const existing = options.mergeExistingInk ? await inkFiles(config, folder) : new Map<string, DavEntry>();
  let unreadable: string | undefined;
  for (const page of pages) {
    const local = await liveLocalInk(page.id);
    let ink = local;
    if (existing.has(page.id)) {
      const remote = await readRemoteInk(config, folder, page.id, options.tally);
      if (remote && !remote.ink && !remote.blank) {
        // Left as it is; the book's sync merges it once it reads.
        unreadable ??= inkUnreadableText(page.order + 1);
        continue;
      }
      if (remote?.ink) {
        await refuseForeignStrokes(page.id, remote.ink, local);
        ink = mergeInk(local, remote.ink);
        await storeMergedInk(page.id, ink, local);
      }
    }
    if (hasInk(ink)) await davClient.writeText(config, inkPath(folder, page.id), writeInkJson(page.id, ink));
  }
  if (unreadable) throw new Error(unreadable);
}

const inkPath = (folder: string, pageId: string) => `${folder}/ink/${pageId}.json`;

// A book may have no ink folder (a tablet writes none for a book without ink).
async function inkFiles(config: NasConfig, folder: string): Promise<Map<string, DavEntry>> {
  const entries = await davClient.list(config, `${folder}/ink`, true);
  return new Map(entries.filter((e) => !e.isDir).map((e) => [withoutJson(e.name), e]));
}

interface RemoteInk {
  /** None when the file does not read as a stroke file. */
  ink: PageInk | null;
  size: number;
  /** The file holds nothing but white space: there is nothing in it to lose. */
  blank: boolean;
}

async function readRemoteInk(config: NasConfig, folder: string, pageId: string, tally?: Tally): Promise<RemoteInk | null> {
  const text = await davClient.readText(config, inkPath(folder, pageId));
  if (text === null) return null;
  const read = readInkFile(text, pageId);
  if (read && tally) tally.dropped += read.dropped;
  return { ink: read?.ink ?? null, size: utf8Length(text), blank: text.trim() === "" };
}

async function storePdfAsset(config: NasConfig, folder: string, assetId: string, title: string): Promise<boolean> {
  const b64 = await davClient.readB64(config, `${folder}/source.pdf`);
  if (!b64) return false;
  const bytes = base64ToBytes(b64);
  await putAsset({
    id: assetId,
    blob: new Blob([bytes as Uint8Array<ArrayBuffer>], { type: "application/pdf" }),
    mime: "application/pdf",
    name: `${title}.pdf`,
    size: bytes.length,
  });
  return true;
}

export async function downloadBook(config: NasConfig, bookId: string, tally?: Tally): Promise<void> {
  checkIds([bookId]);
  const folder = bookFolder(bookId);
  const metaText = await davClient.readText(config, `${folder}/meta.json`);
  if (!metaText) throw new Error(NAS_BOOK_INCOMPLETE);
  const pagesText = await davClient.readText(config, `${folder}/pages.json`);
  if (!pagesText) throw new Error(NAS_PAGES_MISSING);
  const meta = readMetaJson(metaText);
  if (!meta) throw new Error(NAS_META_UNREADABLE);
  const pages = readPagesJson(pagesText, bookId);
  checkIds(pages.map((p) => p.id));
  await refuseForeignPages(bookId, pages.map((p) => p.id));
  // All stroke files are read before anything is stored, so a refused one leaves nothing behind.
  const inks = new Map<string, PageInk>();
  for (const page of pages) {
    const remote = await readRemoteInk(config, folder, page.id, tally);
    if (!remote?.ink) continue;
    await refuseForeignStrokes(page.id, remote.ink);
    inks.set(page.id, remote.ink);
  }
  const now = Date.now();

  for (const assetId of pdfAssets(pages)) {
    if (await getAsset(assetId)) continue;
    if (!(await storePdfAsset(config, folder, assetId, meta.title))) throw new Error(PDF_DOWNLOAD_FAILED);
  }
  await fetchMissingImages(config, folder, pages);

  const coverB64 = await davClient.readB64(config, `${folder}/cover.jpg`);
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
  await putBook(book);
  await replacePages(bookId, pages, []);

  const none: PageInk = { strokes: [], deleted: {} };
  for (const [pageId, ink] of inks) {
    // Stored as the format reads it: a stroke the file also lists as deleted
    // at or after its time is gone, not a stroke beside its tombstone.
    await writePageInk(pageId, mergePageInk(none, ink), none);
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
async function uploadFilesForList(config: NasConfig, folder: string, merged: Page[], remote: Page[]): Promise<void> {
  const pdfAsset = singlePdfAsset(merged);
  if (pdfAsset && !remote.some((p) => p.kind === "pdf" && p.assetId === pdfAsset)) {
    await uploadPdf(config, folder, pdfAsset);
  }
  const images = merged.filter((p) => p.kind === "image" && p.assetId);
  if (images.length === 0) return;
  const present = new Set((await davClient.list(config, `${folder}/images`)).filter((e) => !e.isDir).map((e) => e.name));
  const missing = images.filter((p) => !present.has(`${p.id}.bin`));
  if (missing.length === 0) return;
  await davClient.mkdirs(config, `${folder}/images`);
  for (const page of missing) await uploadImage(config, folder, page);
}

// Local assets the list needs but this device no longer has: the list cannot
// be written complete, so it is not written at all.
async function missingLocalFile(merged: Page[], remote: Page[]): Promise<string | undefined> {
  const onNas = new Set(remote.map((p) => p.id));
  for (const page of merged) {
    if (onNas.has(page.id) || !page.assetId) continue;
    if (page.kind !== "pdf" && page.kind !== "image") continue;
    if (await getAsset(page.assetId)) continue;
    return page.kind === "pdf" ? PDF_ASSET_MISSING : imageAssetMissing(page.order + 1);
  }
  return undefined;
}

export async function syncBook(
  config: NasConfig,
  book: Book,
  marks: PageMarks,
  known: KnownFiles = { sizes: {}, prints: {} },
): Promise<BookSyncCounts> {
  const { sizes, prints } = known;
  const tags = (known.tags ??= {});
  checkIds([book.id]);
  const folder = bookFolder(book.id);
  const tally: Tally = { dropped: 0 };
  const pagesText = await davClient.readText(config, `${folder}/pages.json`);
  let remote: Page[] = [];
  if (pagesText !== null) {
    try {
      remote = readPagesJson(pagesText, book.id);
    } catch (failure) {
      // Fields of the wrong type are the tablet's data, not a half-written file: never written over.
      if (failure instanceof NasFormatError) throw failure;
      remote = [];
    }
  }
  const local = await listPages(book.id);

  if (remote.length === 0 && local.length > 0) {
    await uploadBook(config, book, { mergeExistingInk: true, tally });
    return { merged: 0, pushed: local.length, pulled: 0, dropped: tally.dropped };
  }
  checkIds(remote.map((p) => p.id));
  await refuseForeignPages(book.id, remote.map((p) => p.id));

  // A page stored here despite its tombstone was brought back (a restored
  // backup keeps the tombstones); it is alive, not deleted.
  const present = new Set(local.map((p) => p.id));
  const deleted = new Set(
    (await listTombstonesOf(book.id))
      .filter((t) => t.kind === "page" && !present.has(t.targetId))
      .map((t) => t.targetId),
  );
  const merged = mergePageLists(local, remote, deleted);

  let problem: string | undefined;
  let listWritten = false;
  if (pageListsDiffer(merged, remote)) {
    problem = nasFormatProblem(merged) ?? (await missingLocalFile(merged, remote));
    if (!problem) {
      await davClient.mkdirs(config, `${folder}/ink`);
      await uploadFilesForList(config, folder, merged, remote);
      // meta.json first: should the page list's write fail, the lists still
      // differ and the next run writes both again.
      await davClient.writeText(config, `${folder}/meta.json`, writeMetaJson(book, merged.length));
      await davClient.writeText(config, `${folder}/pages.json`, writePagesJson(book.id, merged));
      listWritten = true;
    }
  }
  if (merged.length !== local.length || merged.some((p, i) => p.id !== local[i].id)) {
    await replacePages(book.id, merged, local);
  }
  await fetchMissingImages(config, folder, merged);
  // PDF pages the tablet added to a book that had none here would never show:
  // the NAS's one PDF is fetched once for them.
  const remotePdf = singlePdfAsset(remote);
  let pdfProblem: string | undefined;
  if (remotePdf && !(await getAsset(remotePdf)) && !(await storePdfAsset(config, folder, remotePdf, book.title))) {
    pdfProblem = PDF_DOWNLOAD_FAILED;
  }

  // With a list the NAS did not take, only the pages it already has exchange ink.
  const onNas = new Set(remote.map((p) => p.id));
  const inkPages = listWritten || !problem ? merged : merged.filter((p) => onNas.has(p.id));

  const files = await inkFiles(config, folder);
  // A tablet may write a book without its ink folder; stroke files need it.
  let inkFolderReady = listWritten || files.size > 0;
  const counts: BookSyncCounts = { merged: 0, pushed: 0, pulled: 0 };
  const knownSizes = new Map<string, number>();
  // Pages whose stroke file this run wrote, and each page's ink print as it stands after the run.
  const written = new Set<string>();
  const printNow = new Map<string, string>();
  const stampNow = new Map<string, number>();
  const unreadable = new Set<string>();

  const pushInk = async (pageId: string, ink: PageInk) => {
    if (!inkFolderReady) {
      await davClient.mkcol(config, `${folder}/ink`);
      inkFolderReady = true;
    }
    const text = writeInkJson(pageId, ink);
    await davClient.writeText(config, inkPath(folder, pageId), text);
    knownSizes.set(pageId, utf8Length(text));
    written.add(pageId);
  };

  for (const page of inkPages) {
    const localInk = await liveLocalInk(page.id);
    const localStamp = inkStamp(localInk);
    const print = inkPrint(localInk);
    printNow.set(page.id, print);
    stampNow.set(page.id, localStamp);
    const file = files.get(page.id);
    const mark = marks[page.id];
    const knownSize = sizes[page.id];
    const knownPrint = prints[page.id];
    // A server that reports no lengths lists every file as 0 bytes; then only the time counts.
    const sizeChanged = knownSize !== undefined && file !== undefined && file.size > 0 && file.size !== knownSize;
    // A marked page whose file is gone from the NAS (removed by hand, a NAS
    // restore) is sent again; only pages that had a file get marks.
    const fileLost = file === undefined && mark !== undefined && hasInk(localInk);
    // A write later in the same second with the same length leaves time and
    // length as they were; where the server's tag changes within a second, it shows.
    const knownTag = tags[page.id];
    const tagChanged = knownTag !== undefined && file?.etag !== undefined && file.etag !== knownTag;
    const remoteChanged = fileLost || (file !== undefined && (!mark || file.modified > mark[0] || sizeChanged || tagChanged));
    const localChanged = !mark || localStamp > mark[1] || (knownPrint !== undefined && knownPrint !== print);
    if (!remoteChanged && !localChanged) continue;

    // A stroke file is never replaced without merging what it holds now: its
    // time has one-second resolution, so a same-second tablet write can hide
    // behind an unchanged time. Reading costs one request per changed page.
    let remoteInk: PageInk | null = null;
    if (file !== undefined || (localChanged && hasInk(localInk))) {
      const read = await readRemoteInk(config, folder, page.id, tally);
      if (read && !read.ink && !read.blank) {
        // Perhaps caught while the tablet was writing it: left as it is, and
        // its mark too, so a later run merges it once it reads.
        unreadable.add(page.id);
        problem ??= inkUnreadableText(page.order + 1);
        continue;
      }
      if (read) {
        remoteInk = read.ink;
        knownSizes.set(page.id, read.size);
      }
    }

    if (!remoteInk) {
      if (hasInk(localInk)) {
        await pushInk(page.id, localInk);
        counts.pushed++;
      }
      continue;
    }
    await refuseForeignStrokes(page.id, remoteInk, localInk);
    const mergedInk = mergeInk(localInk, remoteInk);
    await storeMergedInk(page.id, mergedInk, localInk);
    // What this run decided, not what is stored now: ink drawn or erased
    // meanwhile is kept by the store and must count as new next time.
    printNow.set(page.id, inkPrint(mergedInk));
    stampNow.set(page.id, inkStamp(mergedInk));
    // A pull leaves the file alone unless this side holds strokes it lacks.
    if (localChanged || inkDiffers(mergedInk, remoteInk)) await pushInk(page.id, mergedInk);
    if (localChanged && remoteChanged) counts.merged++;
    else if (localChanged) counts.pushed++;
    else counts.pulled++;
  }

  // Files this run wrote are marked with their new time; every other file
  // with the time it had when this run decided about it, so that a tablet
  // write landing in between is still seen by the next run.
  const after = written.size > 0 ? await inkFiles(config, folder) : files;
  for (const page of inkPages) {
    if (unreadable.has(page.id)) continue;
    const file = written.has(page.id) ? after.get(page.id) : files.get(page.id);
    if (!file) continue;
    // The stamp this run decided on: a stroke drawn meanwhile still counts as new next time.
    marks[page.id] = [file.modified, stampNow.get(page.id)!];
    if (file.etag !== undefined) tags[page.id] = file.etag;
    else delete tags[page.id];
    const print = printNow.get(page.id);
    if (print !== undefined) prints[page.id] = print;
    const size = knownSizes.get(page.id);
    if (size !== undefined) sizes[page.id] = size;
    else if (sizes[page.id] === undefined) sizes[page.id] = file.size;
  }
  problem ??= pdfProblem;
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

let running: Promise<unknown> | null = null;

/** Whether a sync runs now, started from any dialog. */
export const syncRunning = () => running !== null;

/**
 * One two-way sync of the library. Only one runs at a time: a start while one
 * runs is refused. A run that stops at a connection failure resolves with
 * `stopped` set and what was done till then, and leaves the time of the last
 * sync as it was.
 */
export function runSync(config: NasConfig, progress?: (report: SyncProgress) => void): Promise<SyncResult> {
  if (running) return Promise.reject(new Error(SYNC_ALREADY_RUNNING));
  const run = syncOnce(config, progress);
  running = run;
  const done = () => {
    running = null;
  };
  run.then(done, done);
  return run;
}

async function syncOnce(config: NasConfig, progress?: (report: SyncProgress) => void): Promise<SyncResult> {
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
    await davClient.list(config, "");
  } catch (failure) {
    throw rootFailure(failure);
  }
  let marks: PageMarks = {};
  let known: KnownFiles = { sizes: {}, prints: {} };
  let marksRead = false;
  try {
    await davClient.mkcol(config, "books");
    await davClient.mkcol(config, "deleted");
    await davClient.mkcol(config, "deleted/books");

    report(STAGE_COMPARE);
    const remoteBooks = (await davClient.list(config, "books")).filter((e) => e.isDir).map((e) => e.name);
    const remoteSet = new Set(remoteBooks);
    const markers = new Map((await davClient.list(config, "deleted/books")).map((e) => [withoutJson(e.name), e]));
    const nasDeleted = new Set(markers.keys());
    const localBooks = await listBooks();
    const localById = new Map(localBooks.map((b) => [b.id, b]));
    // A book stored here despite its tombstone was brought back by a restore.
    const localDeleted = (await listTombstones("book")).map((t) => t.targetId).filter((id) => !localById.has(id));
    const localDeletedSet = new Set(localDeleted);

    // Books this device saw go: purged for a NAS marker, or deleted here with a marker pushed.
    const gone: GoneBooks = { ...((await getMeta<GoneBooks>(META_GONE_BOOKS)) ?? {}) };
    const goneBefore = JSON.stringify(gone);
    const saveGone = async () => {
      if (JSON.stringify(gone) !== goneBefore) await setMeta(META_GONE_BOOKS, gone);
    };
    try {
      // Without its marker on the NAS a deletion is over; a later marker is a new one.
      for (const id of Object.keys(gone)) if (!nasDeleted.has(id)) delete gone[id];
      for (const id of [...nasDeleted]) {
        const book = localById.get(id);
        if (!book) continue;
        if (gone[id] !== undefined) {
          // It went from here and is here again: a restored backup brought it
          // back, after the deletion. The marker is withdrawn and the book syncs.
          try {
            checkIds([id]);
            const marker = markers.get(id)!;
            // Only a marker file is withdrawn, never a folder of that name.
            if (marker.isDir) throw new Error(MARKER_NOT_A_FILE);
            await davClient.remove(config, `deleted/books/${marker.name}`);
            delete gone[id];
            nasDeleted.delete(id);
          } catch (failure) {
            bookFailed(failure, (detail) => unmarkFailedText(book.title, detail));
          }
          continue;
        }
        try {
          await purgeBook(id);
          result.removed++;
          gone[id] = Date.now();
        } catch (failure) {
          bookFailed(failure, (detail) => purgeFailedText(book.title, detail));
        }
      }

      for (const id of localDeletedSet) {
        if (!remoteSet.has(id) || nasDeleted.has(id)) continue;
        try {
          checkIds([id]);
          await davClient.writeText(config, `deleted/books/${id}.json`, JSON.stringify({ deletedAt: Date.now() }));
          gone[id] = Date.now();
        } catch (failure) {
          bookFailed(failure, markerFailedText);
        }
      }
    } finally {
      await saveGone();
    }

    const both = localBooks.filter((b) => remoteSet.has(b.id) && !nasDeleted.has(b.id));
    const uploads = localBooks.filter((b) => !remoteSet.has(b.id) && !nasDeleted.has(b.id));
    for (const [i, book] of uploads.entries()) {
      report(stageUpload(book.title), i + 1, uploads.length);
      try {
        await uploadBook(config, book, { tally });
        result.uploaded++;
      } catch (failure) {
        // Not in the listing but there: synced with what it holds, never sent over it.
        if (failure instanceof FolderExistsError) both.push(book);
        else bookFailed(failure, (detail) => uploadFailedText(book.title, detail));
      }
    }

    const downloads = remoteBooks.filter((id) => !localById.has(id) && !localDeletedSet.has(id) && !nasDeleted.has(id));
    for (const [i, id] of downloads.entries()) {
      report(STAGE_RECEIVE, i + 1, downloads.length);
      try {
        await downloadBook(config, id, tally);
        result.downloaded++;
      } catch (failure) {
        bookFailed(failure, (detail) => downloadFailedText(id, detail));
      }
    }

    marks = { ...((await getMeta<PageMarks>(META_PAGE_MARKS)) ?? {}) };
    known = {
      sizes: { ...((await getMeta<KnownFiles["sizes"]>(META_PAGE_SIZES)) ?? {}) },
      prints: { ...((await getMeta<KnownFiles["prints"]>(META_PAGE_PRINTS)) ?? {}) },
      tags: { ...((await getMeta<Record<string, string>>(META_PAGE_TAGS)) ?? {}) },
    };
    marksRead = true;
    for (const [i, book] of both.entries()) {
      report(stageSync(book.title), i + 1, both.length);
      try {
        const counts = await syncBook(config, book, marks, known);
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
    if (marksRead) await saveMarks(marks, known);
    report(STAGE_DONE);
    return { ...result, dropped: tally.dropped, stopped, at: 0 };
  }

  await saveMarks(marks, known);
  const at = Date.now();
  await setMeta(META_LAST_SYNC, at);
  report(STAGE_DONE);
  return { ...result, dropped: tally.dropped, at };
}

async function saveMarks(marks: PageMarks, known: KnownFiles): Promise<void> {
  await setMeta(META_PAGE_MARKS, marks);
  await setMeta(META_PAGE_SIZES, known.sizes);
  await setMeta(META_PAGE_PRINTS, known.prints);
  await setMeta(META_PAGE_TAGS, known.tags ?? {});
}
