// What a sync run does with one page's ink, decided from what it read on both
// sides: no I/O here. The run reads, asks these, and writes what they say.

import { isErased, laterVersion, restoredStamp, sameInk, type PageInk } from "../store";
import { inkDiffers, inkStamp, mergePageInk, readInkFile, writeInkJson } from "./formats";
import type { PageAction } from "./plan";

export const hasInk = (ink: PageInk) => ink.strokes.length > 0 || Object.keys(ink.deleted).length > 0;
const utf8Length = (text: string) => new TextEncoder().encode(text).length;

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

// An undo brings a stroke back under its id with a later time. The other side
// may still hold it with its first time, which the deletion outranks; of two
// versions of one stroke, the later one is the one merged, so the undo stands.
export function mergeInk(local: PageInk, remote: PageInk): PageInk {
  const localById = new Map(local.strokes.map((s) => [s.id, s]));
  const strokes = remote.strokes.map((s) => {
    const mine = localById.get(s.id);
    return mine ? laterVersion(mine, s) : s;
  });
  return mergePageInk(local, { ...remote, strokes });
}

/**
 * Whether a merge changes the ink stored here (`local`, as it was read). A
 * stroke an undo brought back carries a later time than its deletion, and
 * only that time keeps it alive in later merges, so a later time is a change
 * too; the other side's version of a stroke wins, also when only its points
 * or colour changed.
 */
export function mergeChangesLocal(merged: PageInk, local: PageInk): boolean {
  const localById = new Map(local.strokes.map((s) => [s.id, s]));
  const changed = merged.strokes.some((s) => {
    const mine = localById.get(s.id);
    return mine !== undefined && (!sameInk(mine, s) || mine.createdAt < s.createdAt);
  });
  return changed || inkDiffers(merged, local);
}

/**
 * The page's ink with every stroke that is stored although its own tombstone
 * is as late as its time (brought back by a restored backup, which keeps the
 * tombstones) given a time after the erase, as an undo would; else every merge
 * would drop it again. None when there is no such stroke.
 */
export function revivedInk(ink: PageInk, now: number): PageInk | null {
  let revived = false;
  const strokes = ink.strokes.map((stroke) => {
    const erasedAt = ink.deleted[stroke.id];
    if (!isErased(stroke.createdAt, erasedAt)) return stroke;
    revived = true;
    return { ...stroke, createdAt: restoredStamp(erasedAt, now) };
  });
  return revived ? { ...ink, strokes } : null;
}

/** A stroke file as read from the NAS. */
export type RemoteInk =
  | { kind: "ink"; ink: PageInk; size: number; dropped: number }
  /** Nothing but white space: there is nothing in it to lose. */
  | { kind: "blank"; size: number }
  /** Not a stroke file (perhaps caught while the tablet wrote it): left as it is. */
  | { kind: "unreadable"; size: number };

export function readRemoteInkText(text: string, pageId: string): RemoteInk {
  const size = utf8Length(text);
  const read = readInkFile(text, pageId);
  if (read) return { kind: "ink", ink: read.ink, size, dropped: read.dropped };
  return text.trim() === "" ? { kind: "blank", size } : { kind: "unreadable", size };
}

/** What to write for one page. */
export interface InkWrites {
  /** The stroke file does not read: nothing is written, and the page waits for a run it reads in. */
  unreadable?: true;
  /** The merge, to store over the ink read here. */
  store?: PageInk;
  /** The stroke file's new text. */
  send?: string;
}

export interface InkExchange extends InkWrites {
  /** What the page counts as. */
  action: PageAction;
  /** The stroke file's length as written, else as read. */
  size?: number;
  /** Stamp and print of the ink this run decided on. */
  stamp: number;
  print: string;
}

/**
 * One page's exchange under the page plan's `action`, given the ink read
 * here and the stroke file as read (none when it was not read or is not
 * there). A pull leaves the file alone unless this side holds strokes it lacks.
 */
export function planInkExchange(pageId: string, action: PageAction, local: PageInk, remote: RemoteInk | null): InkExchange {
  const here: InkExchange = { action: "skip", stamp: inkStamp(local), print: inkPrint(local) };
  if (remote?.kind === "unreadable") return { ...here, unreadable: true };
  if (remote) here.size = remote.size;
  if (remote?.kind !== "ink") {
    if (!hasInk(local)) return here;
    const send = writeInkJson(pageId, local);
    return { ...here, action: "push", send, size: utf8Length(send) };
  }
  const merged = mergeInk(local, remote.ink);
  // What this run decided, not what is stored by the time it writes: ink
  // drawn or erased meanwhile is kept by the store and counts as new next time.
  const exchange: InkExchange = { action, stamp: inkStamp(merged), print: inkPrint(merged), size: remote.size };
  if (mergeChangesLocal(merged, local)) exchange.store = merged;
  if (action !== "pull" || inkDiffers(merged, remote.ink)) {
    exchange.send = writeInkJson(pageId, merged);
    exchange.size = utf8Length(exchange.send);
  }
  return exchange;
}

/**
 * A page of a book being sent whose folder may already hold its stroke file
 * (`remote`, when it was read): what is there is merged in before it is
 * replaced, and a page without ink gets no file.
 */
export function planUploadInk(pageId: string, local: PageInk, remote: RemoteInk | null): InkWrites {
  if (remote?.kind === "unreadable") return { unreadable: true };
  const writes: InkWrites = {};
  let ink = local;
  if (remote?.kind === "ink") {
    ink = mergeInk(local, remote.ink);
    if (mergeChangesLocal(ink, local)) writes.store = ink;
  }
  if (hasInk(ink)) writes.send = writeInkJson(pageId, ink);
  return writes;
}
