// What every step of a sync run works with: the two sides, given to it
// rather than taken from modules, and the paths of a book on the NAS.

import type * as libraryStore from "../store";
import type { DavClient, DavEntry, NasConfig } from "./dav";
import { isSafeNasId, unsafeNasIdText } from "./formats";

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

/** What a run counts beside its books and pages. */
export interface Tally {
  /** Points, strokes and deletions read from the NAS and left out as not valid. */
  dropped: number;
}

export const bookFolder = (bookId: string) => `books/${bookId}`;
export const inkPath = (folder: string, pageId: string) => `${folder}/ink/${pageId}.json`;
export const withoutJson = (name: string) => name.replace(/\.json$/, "");

// Ids from the NAS become request paths and database keys; one that could
// address another file is refused before anything is written.
export function checkIds(ids: Iterable<string>): void {
  for (const id of ids) {
    if (!isSafeNasId(id)) throw new Error(unsafeNasIdText(id));
  }
}

// A book may have no ink folder (a tablet writes none for a book without ink).
export async function inkFiles(ctx: Ctx, folder: string): Promise<Map<string, DavEntry>> {
  const entries = await ctx.dav.list(ctx.config, `${folder}/ink`, true);
  return new Map(entries.filter((e) => !e.isDir).map((e) => [withoutJson(e.name), e]));
}
