// What a sync run does, decided from the NAS listings, the local records and
// the per-page sync records alone: no I/O here. The run then carries the plan
// out and checks at write time what the plan assumed.

import type { Book, Page, Tombstone } from "../store";
import { singlePdfAsset, type NasBookMeta } from "./formats";
import { PDF_ASSET_MISSING, PDF_DOWNLOAD_FAILED, imageAssetMissing, inkUnreadableText, mergePageLists, pageListsDiffer } from "./syncLogic";

/** Ids of the books this device purged for a NAS deletion marker or deleted itself with a marker pushed, with the time. */
export type GoneBooks = Record<string, number>;

export interface LibraryInput {
  /** Book folders in the NAS's "books". */
  remoteBooks: readonly string[];
  /** Book ids with a deletion marker in the NAS's "deleted/books". */
  markers: ReadonlySet<string>;
  /** The books stored here, in the order they are handled. */
  localBooks: readonly string[];
  /** Books deleted here (a tombstone, and no book stored under the id). */
  localDeleted: readonly string[];
  gone: Readonly<GoneBooks>;
}

export interface LibraryPlan {
  /** Markers to withdraw: the book went from here and a restore brought it back. */
  unmark: string[];
  /** Books to remove here for a NAS marker. */
  purge: string[];
  /** Deletions made here that get a marker on the NAS. */
  markDeleted: string[];
  /** Books to send; a withdrawn marker's book is among them only once the marker is gone. */
  upload: string[];
  /** Books to receive. */
  download: string[];
  /** Books on both sides, to sync page by page (the same proviso for withdrawn markers). */
  sync: string[];
  /** The record of gone books with deletions that are over (no marker on the NAS any more) dropped. */
  gone: GoneBooks;
}

export function planLibrary(input: LibraryInput): LibraryPlan {
  const remote = new Set(input.remoteBooks);
  const local = new Set(input.localBooks);
  const deletedHere = new Set(input.localDeleted);
  const gone: GoneBooks = {};
  for (const [id, at] of Object.entries(input.gone)) if (input.markers.has(id)) gone[id] = at;

  const unmark: string[] = [];
  const purge: string[] = [];
  for (const id of input.markers) {
    if (!local.has(id)) continue;
    (gone[id] !== undefined ? unmark : purge).push(id);
  }
  const unmarked = new Set(unmark);
  const live = (id: string) => !input.markers.has(id) || unmarked.has(id);
  return {
    unmark,
    purge,
    markDeleted: input.localDeleted.filter((id) => remote.has(id) && !input.markers.has(id)),
    upload: input.localBooks.filter((id) => !remote.has(id) && live(id)),
    download: input.remoteBooks.filter((id) => !local.has(id) && !deletedHere.has(id) && !input.markers.has(id)),
    sync: input.localBooks.filter((id) => remote.has(id) && live(id)),
    gone,
  };
}

export interface PageListPlan {
  merged: Page[];
  /** The NAS's page list differs from the merge: meta.json and pages.json are written. */
  send: boolean;
  /** The local list differs from the merge: the store's list is replaced. */
  store: boolean;
}

/** Local pages win; pages only on the NAS are added; pages deleted here are dropped. */
export function planPageList(local: readonly Page[], remote: readonly Page[], deletedHere: ReadonlySet<string>): PageListPlan {
  const merged = mergePageLists(local, remote, deletedHere);
  return {
    merged,
    send: pageListsDiffer(merged, remote),
    store: merged.length !== local.length || merged.some((p, i) => p.id !== local[i]!.id),
  };
}

/** What this device knows of a page's stroke file since the book's last sync. */
export interface PageRecord {
  /** The file's time on the NAS as last listed. */
  mtime: number;
  /** The local ink stamp the run decided on. */
  stamp: number;
  /** The file's byte length as last written or read here. */
  size?: number;
  /** The local ink's print (`inkPrint`). */
  print?: string;
  /** The file's entity tag as last listed, where the server gives one. */
  tag?: string;
}

export interface PageFile {
  modified: number;
  size: number;
  etag?: string;
}

export interface PageInput {
  /** The page's stroke file in the NAS listing, if there is one. */
  file?: PageFile;
  record?: PageRecord;
  localStamp: number;
  localPrint: string;
  /** The page has strokes or deletions here. */
  hasInk: boolean;
}

export type PageAction = "skip" | "push" | "pull" | "merge";

export interface PagePlan {
  action: PageAction;
  /** The stroke file is read (and merged) before anything is written. */
  read: boolean;
}

export function planPage({ file, record, localStamp, localPrint, hasInk }: PageInput): PagePlan {
  // A server that reports no lengths lists every file as 0 bytes; then only the time counts.
  const sizeChanged = record?.size !== undefined && file !== undefined && file.size > 0 && file.size !== record.size;
  // A write later in the same second with the same length leaves time and
  // length as they were; where the server's tag changes within a second, it shows.
  const tagChanged = record?.tag !== undefined && file?.etag !== undefined && file.etag !== record.tag;
  // A recorded page whose file is gone from the NAS (removed by hand, a NAS restore) is sent again.
  const fileLost = file === undefined && record !== undefined && hasInk;
  const remoteChanged = fileLost || (file !== undefined && (!record || file.modified > record.mtime || sizeChanged || tagChanged));
  const localChanged = !record || localStamp > record.stamp || (record.print !== undefined && record.print !== localPrint);
  if (!remoteChanged && !localChanged) return { action: "skip", read: false };
  // A stroke file is never replaced without merging what it holds now; one
  // that looks lost is read too (the listing may have missed it).
  const read = file !== undefined || fileLost || (localChanged && hasInk);
  if (fileLost && !localChanged) return { action: "push", read };
  return { action: remoteChanged && localChanged ? "merge" : localChanged ? "push" : "pull", read };
}

/** The per-page sync records by page id. */
export type PageRecords = Record<string, PageRecord>;

/** A NAS book whose page list is missing or not JSON (a half-written file) is sent again whole. */
export const sendsBookAgain = (local: readonly Page[], remote: readonly Page[]) => remote.length === 0 && local.length > 0;

/**
 * Pages deleted here. A page stored despite its tombstone was brought back
 * (a restored backup keeps the tombstones); it is alive, not deleted.
 */
export function pagesDeletedHere(tombstones: readonly Tombstone[], local: readonly Page[]): Set<string> {
  const present = new Set(local.map((p) => p.id));
  return new Set(tombstones.filter((t) => t.kind === "page" && !present.has(t.targetId)).map((t) => t.targetId));
}

export const imagePages = (pages: readonly Page[]) => pages.filter((p) => p.kind === "image" && p.assetId);

/** Pages new to the NAS whose PDF or image only this device can give it. */
export const assetsNeeded = (merged: readonly Page[], remote: readonly Page[]) => {
  const onNas = new Set(remote.map((p) => p.id));
  return merged.filter((p) => !onNas.has(p.id) && p.assetId && (p.kind === "pdf" || p.kind === "image"));
};

/**
 * The first asset in `needed` this device no longer has (`present` holds the
 * asset ids it has): the list cannot be written complete, so it is not written.
 */
export function missingAssetText(needed: readonly Page[], present: ReadonlySet<string>): string | undefined {
  const page = needed.find((p) => !present.has(p.assetId!));
  if (!page) return undefined;
  return page.kind === "pdf" ? PDF_ASSET_MISSING : imageAssetMissing(page.order + 1);
}

/** The PDF the NAS needs for a list: only when the NAS's list had none of its pages. */
export function pdfToSend(merged: readonly Page[], remote: readonly Page[]): string | undefined {
  const pdf = singlePdfAsset(merged);
  return pdf && !remote.some((p) => p.kind === "pdf" && p.assetId === pdf) ? pdf : undefined;
}

/** Image pages whose file is not among the names in the NAS's "images" folder. */
export const imagesToSend = (merged: readonly Page[], present: ReadonlySet<string>) =>
  imagePages(merged).filter((p) => !present.has(`${p.id}.bin`));

/** With a list the NAS did not take, only the pages it already has exchange ink. */
export function inkPagesOf(merged: readonly Page[], remote: readonly Page[], list: { sent: boolean; problem?: string }): readonly Page[] {
  if (list.sent || !list.problem) return merged;
  const onNas = new Set(remote.map((p) => p.id));
  return merged.filter((p) => onNas.has(p.id));
}

/** What one page's ink exchange did, for its counts and its sync record. */
export interface PageOutcome {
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

/**
 * A book's counts from its pages' outcomes (in page order). The book's error
 * is the list's problem, else the first page whose file did not read, else
 * a PDF that could not be fetched.
 */
export function bookCounts(
  outcomes: ReadonlyArray<[Page, PageOutcome]>,
  listProblem: string | undefined,
  pdfMissing: boolean,
  dropped: number,
): BookSyncCounts {
  const counts: BookSyncCounts = { merged: 0, pushed: 0, pulled: 0 };
  let problem = listProblem;
  for (const [page, outcome] of outcomes) {
    if (outcome.unreadable) problem ??= inkUnreadableText(page.order + 1);
    else if (outcome.action === "merge") counts.merged++;
    else if (outcome.action === "push") counts.pushed++;
    else if (outcome.action === "pull") counts.pulled++;
  }
  problem ??= pdfMissing ? PDF_DOWNLOAD_FAILED : undefined;
  if (problem) counts.problem = problem;
  counts.dropped = dropped;
  return counts;
}

/**
 * A page's sync record after the run: files this run wrote with their new
 * time, every other file with the time it had when the run decided about it,
 * so that a tablet write landing in between is still seen by the next run.
 */
export function recordAfter(file: PageFile, outcome: PageOutcome, before: PageRecord | undefined): PageRecord {
  const record: PageRecord = { mtime: file.modified, stamp: outcome.stamp, size: outcome.size ?? before?.size ?? file.size, print: outcome.print };
  if (file.etag !== undefined) record.tag = file.etag;
  return record;
}

/**
 * The records of a book's pages after its ink exchange: `listed` is the ink
 * folder as listed before, `after` as listed after the run's writes. A page
 * whose file did not read keeps its record; one with no file gets none.
 */
export function recordsAfter(
  outcomes: ReadonlyMap<string, PageOutcome>,
  listed: ReadonlyMap<string, PageFile>,
  after: ReadonlyMap<string, PageFile>,
  records: Readonly<PageRecords>,
): PageRecords {
  const updated: PageRecords = {};
  for (const [pageId, outcome] of outcomes) {
    if (outcome.unreadable) continue;
    const file = outcome.written ? after.get(pageId) : listed.get(pageId);
    if (file) updated[pageId] = recordAfter(file, outcome, records[pageId]);
  }
  return updated;
}

/** The book record for a book received from the NAS. */
export function bookFromNas(bookId: string, meta: NasBookMeta, pageCount: number, now: number, coverThumb?: string): Book {
  const book: Book = {
    id: bookId,
    title: meta.title,
    coverColor: meta.color,
    createdAt: meta.createdAt || now,
    updatedAt: meta.updatedAt || now,
    lastPageOrder: 0,
    pageCount,
    sortOrder: meta.sortOrder,
  };
  if (coverThumb !== undefined) book.coverThumb = coverThumb;
  return book;
}
