// The per-page sync records as the store keeps them.

import type { PageRecord, PageRecords } from "./plan";
import type { SyncStore } from "./sides";

export type { PageRecords } from "./plan";

/** The per-page sync records (`PageRecord` by page id). */
export const META_PAGE_RECORDS = "nas.pageRecords";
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
