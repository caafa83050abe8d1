// Ink edits of one open book: the per-page stroke lists the canvases show and
// the undo/redo history of their commits. Memory changes first, so the page
// shows an edit at once; the database writes follow in the order they were
// made, one after the other. A write that fails stays first in the queue and
// is tried again, a little later and whenever a new edit comes, so ink drawn
// while the database is away is kept in memory and stored once it is back;
// meanwhile `saveFailing` tells the reader to say so.
// A page deleted while the book is open is forgotten: its history entries go,
// and nothing more is written for it, since its strokes went with it.

import { keepOpenUntil } from "../host";
import { deleteStrokes as dbDeleteStrokes, erasedStamp, putStrokes as dbPutStrokes, restoredStamp, type Stroke } from "../store";

export type InkEditEntry =
  | { type: "add"; pageId: string; strokes: Stroke[] }
  | { type: "erase"; pageId: string; removed: Stroke[] };

/** The database operations ink edits write through. */
export interface InkEditStore {
  putStrokes(strokes: Stroke[]): Promise<void>;
  deleteStrokes(strokeIds: string[]): Promise<unknown>;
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
const libraryStore: InkEditStore = { putStrokes: dbPutStrokes, deleteStrokes: dbDeleteStrokes };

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

  applyInkCommit(pageId: string, added: readonly Stroke[], removedIds: readonly string[]): void {
    if (this.forgotten.has(pageId)) return;
    const removing = new Set(removedIds);
    const current = this.strokesOf(pageId);
    const removed = current.filter((s) => removing.has(s.id));
    this.lists.set(pageId, [...current.filter((s) => !removing.has(s.id)), ...added]);
    this.redoStack.length = 0;
    if (removedIds.length > 0) {
      this.writeDeletion(pageId, [...removedIds], removed);
      this.undoStack.push({ type: "erase", pageId, removed });
    } else if (added.length > 0) {
      this.undoStack.push({ type: "add", pageId, strokes: [...added] });
    }
    if (added.length > 0) {
      const strokes = [...added];
      this.write(pageId, (store) => store.putStrokes(strokes));
    }
    this.changed();
  }

  /** Returns whether there was anything to undo. */
  undoInk(): boolean {
    const entry = this.undoStack.pop();
    if (!entry) return false;
    this.redoStack.push(entry);
    if (entry.type === "add") this.remove(entry.pageId, entry.strokes);
    else this.restore(entry.pageId, entry.removed);
    this.changed();
    return true;
  }

  /** Returns whether there was anything to redo. */
  redoInk(): boolean {
    const entry = this.redoStack.pop();
    if (!entry) return false;
    this.undoStack.push(entry);
    if (entry.type === "add") this.restore(entry.pageId, entry.strokes);
    else this.remove(entry.pageId, entry.removed);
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
    this.lists.set(pageId, this.strokesOf(pageId).filter((s) => !ids.has(s.id)));
    this.writeDeletion(pageId, [...ids], strokes);
  }

  private writeDeletion(pageId: string, ids: string[], strokes: readonly Stroke[]): void {
    const createdAt = new Map(strokes.map((s) => [s.id, s.createdAt]));
    this.write(pageId, async (store) => {
      await store.deleteStrokes(ids);
      const done = this.now();
      for (const id of ids) this.deletedBy.set(id, erasedStamp(createdAt.get(id) ?? -Infinity, done));
    });
  }

  // A restored stroke keeps its id but is stamped with the restore time: its
  // deletion left a tombstone, and sync drops any stroke whose deletion is not
  // earlier than its creation, so with its first time it would vanish again.
  private restore(pageId: string, strokes: readonly Stroke[]): void {
    const at = this.now();
    let restored = strokes.map((s) => ({ ...s, createdAt: at }));
    const ids = new Set(strokes.map((s) => s.id));
    this.lists.set(pageId, [...this.strokesOf(pageId).filter((s) => !ids.has(s.id)), ...restored]);
    this.write(pageId, (store) => {
      // A restore soon after the deletion can be made before its tombstone is
      // stored, or in the same millisecond; it must still come out later.
      let deleted = -Infinity;
      for (const id of ids) {
        deleted = Math.max(deleted, this.deletedBy.get(id) ?? -Infinity);
        this.deletedBy.delete(id);
      }
      const stamp = restoredStamp(deleted === -Infinity ? undefined : deleted, at);
      if (stamp !== at) restored = this.restamp(pageId, restored, stamp);
      return store.putStrokes(restored);
    });
  }

  /** Gives restored strokes a later time, in the page's list as well, so it shows what is stored. */
  private restamp(pageId: string, restored: Stroke[], at: number): Stroke[] {
    const later = restored.map((s) => ({ ...s, createdAt: at }));
    const byOld = new Map<Stroke, Stroke>(restored.map((s, i) => [s, later[i]!]));
    const list = this.lists.get(pageId);
    if (list && list.some((s) => byOld.has(s))) {
      this.lists.set(pageId, list.map((s) => byOld.get(s) ?? s));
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
          return;
        }
      }
      this.queue.shift();
    }
    this.retryMs = this.firstRetryMs;
    this.setFailing(false);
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
