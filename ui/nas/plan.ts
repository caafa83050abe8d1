// What a sync run does, decided from the NAS listings, the local records and
// the per-page sync records alone: no I/O here. The run then carries the plan
// out and checks at write time what the plan assumed.

import type { Page } from "../store";
import { mergePageLists, pageListsDiffer } from "./syncLogic";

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
