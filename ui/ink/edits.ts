// Ink edits of one open book: the per-page stroke lists the canvases show and
// the undo/redo history of their commits. Memory changes first, so the page
// shows an edit at once; the database writes follow in the order they were
// made, one after the other. A write that fails stays first in the queue and
// is tried again, a little later and whenever a new edit comes, so ink drawn
// while the database is away is kept in memory and stored once it is back;
// meanwhile `saveFailing` tells the reader to say so.
// A page deleted while the book is open is forgotten: its history entries go,
// and nothing more is written for it, since its strokes went with it.

import { keepOpenUntil, whenClosing } from "../host";
import {
  deleteStrokes as dbDeleteStrokes,
  erasedStamp,
  putStrokes as dbPutStrokes,
  replaceStrokes as dbReplaceStrokes,
  restoredStamp,
  type Stroke,
} from "../store";

/**
 * `fromSelection` marks the edits made on a selection, which it follows through
 * undo and redo; `restyle` those that later changes of the same kind amend.
 */
export type InkEditEntry =
  | { type: "add"; pageId: string; strokes: Stroke[]; fromSelection?: boolean }
  | { type: "erase"; pageId: string; removed: Stroke[]; fromSelection?: boolean }
  | { type: "replace"; pageId: string; removed: Stroke[]; added: Stroke[]; fromSelection?: boolean; restyle?: string };

/** The database operations ink edits write through. */
export interface InkEditStore {
  putStrokes(strokes: Stroke[]): Promise<void>;
  deleteStrokes(strokeIds: string[]): Promise<unknown>;
  /** Stores new strokes and erases others at once, so no moment holds neither. */
  replaceStrokes?(strokes: Stroke[], strokeIds: string[]): Promise<unknown>;
}

export interface InkEditsOptions {
  store?: InkEditStore;
  now?: () => number;
  /** The first pause before a failed write is tried again, in ms; it doubles up to 30 s. */
  retryMs?: number;
}

interface QueuedWrite {
  pageId: string;
  op: (store: InkEditStore) => Promise<void>;
}

const RETRY_MS = 2000;
const MAX_RETRY_MS = 30_000;

const noStrokes: readonly Stroke[] = Object.freeze([]);
const libraryStore: InkEditStore = { putStrokes: dbPutStrokes, deleteStrokes: dbDeleteStrokes, replaceStrokes: dbReplaceStrokes };

// Without a store of its own for both, the new strokes go first: a failure in
// between leaves both copies, never neither.
async function replaceIn(store: InkEditStore, strokes: Stroke[], ids: string[]): Promise<unknown> {
  if (store.replaceStrokes) return store.replaceStrokes(strokes, ids);
  await store.putStrokes(strokes);
  return store.deleteStrokes(ids);
}

// In place, without spreading: the history has no length limit.
function dropEntriesOf(stack: InkEditEntry[], pageId: string): void {
  let kept = 0;
  for (const entry of stack) if (entry.pageId !== pageId) stack[kept++] = entry;
  stack.length = kept;
}

export class InkEdits {
  private readonly lists = new Map<string, readonly Stroke[]>();
  private readonly undoStack: InkEditEntry[] = [];
  private readonly redoStack: InkEditEntry[] = [];
  private readonly listeners = new Set<() => void>();
  private readonly forgotten = new Set<string>();
  private readonly store: InkEditStore;
  private readonly now: () => number;
  private writes: Promise<void> = Promise.resolve();
  private readonly queue: QueuedWrite[] = [];
  private writing = false;
  private failing = false;
  private readonly firstRetryMs: number;
  private retryMs: number;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  /** Withdraws the try at closing time that a failed write waits with. */
  private closingTry: (() => void) | null = null;
  private revision = 0;
  /**
   * For strokes deleted and not yet restored: a time no earlier than the one
   * their tombstones were stored with (read once the deletion finished).
   */
  private readonly deletedBy = new Map<string, number>();

  constructor(options: InkEditsOptions = {}) {
    this.store = options.store ?? libraryStore;
    this.now = options.now ?? Date.now;
    this.firstRetryMs = options.retryMs ?? RETRY_MS;
    this.retryMs = this.firstRetryMs;
  }

  /** The page's strokes, oldest first; a new list after every change. */
  strokesOf(pageId: string): readonly Stroke[] {
    return this.lists.get(pageId) ?? noStrokes;
  }

  /** Whether the page's strokes have been loaded. */
  hasPage(pageId: string): boolean {
    return this.lists.has(pageId);
  }

  /** Takes a page's strokes as loaded from the database. */
  setPageStrokes(pageId: string, strokes: readonly Stroke[]): void {
    // A load that was under way when the page was deleted.
    if (this.forgotten.has(pageId)) return;
    this.lists.set(pageId, strokes.slice());
    this.changed();
  }

  get canUndo(): boolean {
    return this.undoStack.length > 0;
  }

  get canRedo(): boolean {
    return this.redoStack.length > 0;
  }

  /** Counts every change; a snapshot value for `useSyncExternalStore`. */
  get version(): number {
    return this.revision;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /**
   * Resolves once every database write made so far has been stored, or the
   * queue waits to try a failed one again.
   */
  settled(): Promise<void> {
    return this.writes;
  }

  /** Whether the last write failed and edits wait in memory to be stored. */
  get saveFailing(): boolean {
    return this.failing;
  }

  /**
   * One undo step: strokes added, strokes removed, or both at once (a changed
   * selection: its new copies and the strokes they replace).
   */
  applyInkCommit(
    pageId: string,
    added: readonly Stroke[],
    removedIds: readonly string[],
    tags: { fromSelection?: boolean; restyle?: string } = {},
  ): void {
    if (this.forgotten.has(pageId)) return;
    const removing = new Set(removedIds);
    const current = this.strokesOf(pageId);
    const removed = current.filter((s) => removing.has(s.id));
    this.lists.set(pageId, [...current.filter((s) => !removing.has(s.id)), ...added]);
    this.redoStack.length = 0;
    const strokes = [...added];
    const ids = [...removedIds];
    if (ids.length > 0 && strokes.length > 0) {
      this.undoStack.push({ type: "replace", pageId, removed, added: strokes, ...tags });
      this.writeReplace(pageId, () => strokes, ids, removed);
    } else if (ids.length > 0) {
      this.undoStack.push({ type: "erase", pageId, removed, ...tags });
      this.writeDeletion(pageId, ids, removed);
    } else if (strokes.length > 0) {
      this.undoStack.push({ type: "add", pageId, strokes, ...tags });
      this.write(pageId, (store) => store.putStrokes(strokes));
    }
    this.changed();
  }

  /**
   * Changes the strokes the last step added, keeping their ids, instead of
   * making a new step: for a restyle dragged through many values. Only for a
   * step of this opening whose strokes sync has not yet seen (sync runs with
   * the reader closed). Returns false, changing nothing, when the last step is
   * not a `restyle` of exactly the strokes `strokeIds` names.
   */
  amendLast(pageId: string, restyle: string, strokeIds: readonly string[], change: (stroke: Stroke) => Stroke): boolean {
    const top = this.undoStack[this.undoStack.length - 1];
    if (!top || top.type !== "replace" || top.restyle !== restyle || top.pageId !== pageId || this.redoStack.length > 0) return false;
    const ids = new Set(top.added.map((s) => s.id));
    if (strokeIds.length !== ids.size || strokeIds.some((id) => !ids.has(id))) return false;
    const list = this.strokesOf(pageId);
    // The records as the list holds them: a redo gave them a later time than the entry's.
    const shown = list.filter((s) => ids.has(s.id));
    if (shown.length !== ids.size) return false;
    const updated = new Map(shown.map((s) => [s.id, change(s)]));
    this.lists.set(pageId, list.map((s) => updated.get(s.id) ?? s));
    top.added = [...updated.values()];
    // Read when the write's turn comes: a restore queued before it may still
    // give these strokes a later time, which what is stored must keep.
    this.write(pageId, (store) => {
      const now = new Map(this.strokesOf(pageId).map((s) => [s.id, s]));
      return store.putStrokes([...ids].flatMap((id) => now.get(id) ?? []));
    });
    this.changed();
    return true;
  }

  /** The step the next undo takes back, if any. */
  get lastUndo(): InkEditEntry | undefined {
    return this.undoStack[this.undoStack.length - 1];
  }

  /** The step the next redo makes again, if any. */
  get lastRedo(): InkEditEntry | undefined {
    return this.redoStack[this.redoStack.length - 1];
  }

  /** Returns whether there was anything to undo. */
  undoInk(): boolean {
    const entry = this.undoStack.pop();
    if (!entry) return false;
    this.redoStack.push(entry);
    if (entry.type === "add") this.remove(entry.pageId, entry.strokes);
    else if (entry.type === "erase") this.restore(entry.pageId, entry.removed);
    else this.swap(entry.pageId, entry.added, entry.removed);
    this.changed();
    return true;
  }

  /** Returns whether there was anything to redo. */
  redoInk(): boolean {
    const entry = this.redoStack.pop();
    if (!entry) return false;
    this.undoStack.push(entry);
    if (entry.type === "add") this.restore(entry.pageId, entry.strokes);
    else if (entry.type === "erase") this.remove(entry.pageId, entry.removed);
    else this.swap(entry.pageId, entry.removed, entry.added);
    this.changed();
    return true;
  }

  /**
   * For a page just deleted: drops its entries from both stacks and its list,
   * and turns its writes not yet started into no-ops. Later commits for it are
   * ignored.
   */
  forgetPage(pageId: string): void {
    this.forgotten.add(pageId);
    this.lists.delete(pageId);
    dropEntriesOf(this.undoStack, pageId);
    dropEntriesOf(this.redoStack, pageId);
    this.changed();
  }

  /**
   * For a deleted page brought back: it takes commits again, and `strokes`
   * join its list (those it already holds stay as they are). Its history
   * entries stay gone.
   */
  bringBackPage(pageId: string, strokes: readonly Stroke[]): void {
    this.forgotten.delete(pageId);
    const current = this.lists.get(pageId) ?? noStrokes;
    const held = new Set(current.map((s) => s.id));
    const joined = [...current, ...strokes.filter((s) => !held.has(s.id))].sort((a, b) => a.createdAt - b.createdAt);
    this.lists.set(pageId, joined);
    this.changed();
  }

  /** Forgets the lists and the history, as when the reader closes the book. */
  clear(): void {
    this.lists.clear();
    this.undoStack.length = 0;
    this.redoStack.length = 0;
    this.changed();
  }

  private remove(pageId: string, strokes: readonly Stroke[]): void {
    const ids = new Set(strokes.map((s) => s.id));
    const shown = this.takeOff(pageId, ids);
    this.writeDeletion(pageId, [...ids], shown);
  }

  /** Takes the strokes off the page's list; returns their records as the list held them (their latest times). */
  private takeOff(pageId: string, ids: ReadonlySet<string>): Stroke[] {
    const list = this.strokesOf(pageId);
    this.lists.set(pageId, list.filter((s) => !ids.has(s.id)));
    return list.filter((s) => ids.has(s.id));
  }

  private writeDeletion(pageId: string, ids: string[], strokes: readonly Stroke[]): void {
    this.write(pageId, async (store) => {
      const stamps = await store.deleteStrokes(ids);
      this.erasedNow(ids, strokes, stamps);
    });
  }

  /** Stores `strokes()`, read when the write's turn comes, and erases `ids` in one write. */
  private writeReplace(pageId: string, strokes: () => Stroke[], ids: string[], erased: readonly Stroke[]): void {
    this.write(pageId, async (store) => {
      const stamps = await replaceIn(store, strokes(), ids);
      this.erasedNow(ids, erased, stamps);
    });
  }

  /**
   * Remembers when the strokes were erased: the stamps the store reports, and
   * never earlier than the erase rule gives for the times they were shown with.
   */
  private erasedNow(ids: readonly string[], erased: readonly Stroke[], stamps: unknown): void {
    const done = this.now();
    const stored = stamps instanceof Map ? (stamps as Map<string, number>) : null;
    const createdAt = new Map(erased.map((s) => [s.id, s.createdAt]));
    for (const id of ids) {
      const stamp = Math.max(stored?.get(id) ?? -Infinity, erasedStamp(createdAt.get(id) ?? -Infinity, done));
      this.deletedBy.set(id, stamp);
    }
  }

  /** Takes `out` off the page and brings `back` back, as one write. */
  private swap(pageId: string, out: readonly Stroke[], back: readonly Stroke[]): void {
    const ids = new Set(out.map((s) => s.id));
    const shown = this.takeOff(pageId, ids);
    this.writeReplace(pageId, this.putBack(pageId, back), [...ids], shown);
  }

  private restore(pageId: string, strokes: readonly Stroke[]): void {
    const restored = this.putBack(pageId, strokes);
    this.write(pageId, (store) => store.putStrokes(restored()));
  }

  // A restored stroke keeps its id but is stamped with the restore time: its
  // deletion left a tombstone, and sync drops any stroke whose deletion is not
  // earlier than its creation, so with its first time it would vanish again.
  /** Puts the strokes back on the page's list; returns what to store, settled when the write's turn comes. */
  private putBack(pageId: string, strokes: readonly Stroke[]): () => Stroke[] {
    const at = this.now();
    const restored = strokes.map((s) => ({ ...s, createdAt: at }));
    const ids = new Set(strokes.map((s) => s.id));
    this.lists.set(pageId, [...this.strokesOf(pageId).filter((s) => !ids.has(s.id)), ...restored]);
    // Settled once: a failed write tried again must store the same records,
    // and the deletion times it settles from are forgotten the first time.
    let settled: Stroke[] | null = null;
    return () => {
      if (settled) return settled;
      // A restore soon after the deletion can be made before its tombstone is
      // stored, or in the same millisecond; it must still come out later.
      let deleted = -Infinity;
      for (const id of ids) {
        deleted = Math.max(deleted, this.deletedBy.get(id) ?? -Infinity);
        this.deletedBy.delete(id);
      }
      const stamp = restoredStamp(deleted === -Infinity ? undefined : deleted, at);
      settled = stamp !== at ? this.restamp(pageId, restored, stamp) : restored;
      return settled;
    };
  }

  /**
   * Gives restored strokes a later time, in the page's list as well, so it
   * shows what is stored. The list is matched by id: an amend may have put
   * other records of the same strokes there since.
   */
  private restamp(pageId: string, restored: Stroke[], at: number): Stroke[] {
    const later = restored.map((s) => ({ ...s, createdAt: at }));
    const ids = new Set(restored.map((s) => s.id));
    const list = this.lists.get(pageId);
    if (list && list.some((s) => ids.has(s.id) && s.createdAt < at)) {
      this.lists.set(pageId, list.map((s) => (ids.has(s.id) && s.createdAt < at ? { ...s, createdAt: at } : s)));
      this.changed();
    }
    return later;
  }

  // The page is checked when the write's turn comes, so a deletion also
  // cancels the writes queued before it.
  private write(pageId: string, op: (store: InkEditStore) => Promise<void>): void {
    this.queue.push({ pageId, op });
    // A new edit is a good moment to try a failed write again.
    if (this.retryTimer !== null) {
      clearTimeout(this.retryTimer);
      this.retryTimer = null;
    }
    this.pump();
    // Closing the window waits for ink the page already shows.
    keepOpenUntil(this.writes);
  }

  private pump(): void {
    if (this.writing) return;
    this.writing = true;
    this.writes = this.drain();
  }

  private async drain(): Promise<void> {
    try {
      await this.drainQueue();
    } finally {
      this.writing = false;
    }
  }

  private async drainQueue(): Promise<void> {
    while (this.queue.length > 0) {
      const next = this.queue[0]!;
      if (!this.forgotten.has(next.pageId)) {
        try {
          await next.op(this.store);
        } catch (error) {
          console.error("墨迹写入失败", error);
          this.setFailing(true);
          this.retryTimer = setTimeout(() => {
            this.retryTimer = null;
            this.pump();
          }, this.retryMs);
          this.retryMs = Math.min(MAX_RETRY_MS, this.retryMs * 2);
          // The next try may come after the window has closed: closing tries at once.
          this.closingTry ??= whenClosing(() => this.retryNow());
          return;
        }
      }
      this.queue.shift();
    }
    this.retryMs = this.firstRetryMs;
    this.closingTry?.();
    this.closingTry = null;
    this.setFailing(false);
  }

  private retryNow(): void {
    if (this.retryTimer === null) return;
    clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.pump();
    keepOpenUntil(this.writes);
  }

  private setFailing(on: boolean): void {
    if (this.failing === on) return;
    this.failing = on;
    this.changed();
  }

  private changed(): void {
    this.revision++;
    for (const listener of this.listeners) listener();
  }
}
