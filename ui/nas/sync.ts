// A sync run over the whole library: the NAS listings and the local records
// are read, planned over, and the plan's steps carried out book by book.

import * as libraryStore from "../store";
import type { Book } from "../store";
import { DavError, davClient, type DavEntry, type NasConfig } from "./dav";
import { planLibrary, type GoneBooks, type LibraryPlan, type PageRecords } from "./plan";
import { META_GONE_BOOKS, META_LAST_SYNC, loadPageRecords, savePageRecords } from "./records";
import { checkIds, withoutJson, type Ctx, type SyncSides, type Tally } from "./sides";
import { FolderExistsError, downloadBook, syncBook, uploadBook } from "./syncBook";
import {
  FOLDER_MISSING,
  MARKER_NOT_A_FILE,
  STAGE_COMPARE,
  STAGE_CONNECT,
  STAGE_DONE,
  STAGE_RECEIVE,
  SYNC_ALREADY_RUNNING,
  connectionFailureText,
  downloadFailedText,
  failureText,
  markerFailedText,
  notWebDavText,
  purgeFailedText,
  stageSync,
  stageUpload,
  syncFailedText,
  unmarkFailedText,
  uploadFailedText,
  type SyncProgress,
  type SyncResult,
} from "./syncLogic";

export { META_LAST_SYNC, META_PAGE_MARKS, META_PAGE_SIZES } from "./records";
export type { BookSyncCounts } from "./plan";
export type { SyncSides, SyncStore } from "./sides";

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

    // New books last: pages the NAS added to a book this desktop has belong to
    // it before a copied folder that shares their ids is looked at. Among new
    // books, a folder's name comes before its copies' ("X" before "X - 副本").
    const downloads = [...plan.download].sort();
    for (const [i, id] of downloads.entries()) {
      report(STAGE_RECEIVE, i + 1, downloads.length);
      try {
        await downloadBook(ctx, id, tally);
        result.downloaded++;
      } catch (failure) {
        bookFailed(failure, (detail) => downloadFailedText(id, detail));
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
