// Ink edits of one open book: the per-page stroke lists the canvases show and
// the undo/redo history of their commits. Memory changes first, so the page
// shows an edit at once; the database writes follow through the library's
// write queue, in the order they were made. Ink drawn while the database is
// away is kept in memory and stored once it is back; meanwhile `saveFailing`
// tells the reader to say so.
// A page deleted while the book is open is forgotten: its history entries go,
// and nothing more is written for it, since its strokes went with it.

import {
  deleteStrokes as dbDeleteStrokes,
  erasedStamp,
  putStrokes as dbPutStrokes,
  replaceStrokes as dbReplaceStrokes,
  restoredStamp,
  type Stroke,
} from "../store";
import { writeQueueOf, type InkEditStore, type InkWrite, type InkWriteQueue } from "./writeQueue";

export type { InkEditStore, InkWrite } from "./writeQueue";

/**
 * `fromSelection` marks the edits made on a selection, which it follows through
 * undo and redo; `restyle` those that later changes of the same kind amend.
 */
export type InkEditEntry =
  | { type: "add"; pageId: string; strokes: Stroke[]; fromSelection?: boolean }
  | { type: "erase"; pageId: string; removed: Stroke[]; fromSelection?: boolean }
  | { type: "replace"; pageId: string; removed: Stroke[]; added: Stroke[]; fromSelection?: boolean; restyle?: string };

export interface InkEditsOptions {
  store?: InkEditStore;
  now?: () => number;
  /**
   * The first pause before a failed write is tried again, in ms; it doubles up
   * to 30 s. Only the first user of a store's write queue sets it.
   */
  retryMs?: number;
}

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
  private readonly queue: InkWriteQueue;
  private readonly unsubscribeQueue: () => void;
  private revision = 0;
  /**
   * For strokes deleted and not yet restored: a time no earlier than the one
   * their tombstones were stored with (read once the deletion finished).
   */
  private readonly deletedBy = new Map<string, number>();

  constructor(options: InkEditsOptions = {}) {
    this.store = options.store ?? libraryStore;
    this.now = options.now ?? Date.now;
    this.queue = writeQueueOf(this.store, options.retryMs);
    this.unsubscribeQueue = this.queue.subscribe(() => this.changed());
  }

  /** Stops telling subscribers about the write queue; its writes still finish. */
  close(): void {
    this.unsubscribeQueue();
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
    return this.queue.settled();
  }

  /** Whether the last write failed and edits wait in memory to be stored. */
  get saveFailing(): boolean {
    return this.queue.saveFailing;
  }

  /**
   * The page's writes not yet stored, of this opening or an earlier one,
   * oldest first: a read of the page's strokes must `foldWrites` those taken
   * just before it, or miss them.
   */
  pendingWritesOf(pageId: string): InkWrite[] {
    return this.queue.pendingOf(pageId);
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
      this.writeReplace(pageId, strokes, () => strokes, ids, removed);
    } else if (ids.length > 0) {
      this.undoStack.push({ type: "erase", pageId, removed, ...tags });
      this.writeDeletion(pageId, ids, removed);
    } else if (strokes.length > 0) {
      this.undoStack.push({ type: "add", pageId, strokes, ...tags });
      this.write(pageId, strokes, [], (store) => store.putStrokes(strokes));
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
    this.write(pageId, top.added, [], (store) => {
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
   * and withdraws its writes not yet stored, of this opening or an earlier
   * one. Returns those writes: whatever brings the page back must store what
   * they would have, or `resumeWrites` them. Later commits for it are ignored.
   */
  forgetPage(pageId: string): InkWrite[] {
    this.forgotten.add(pageId);
    this.lists.delete(pageId);
    dropEntriesOf(this.undoStack, pageId);
    dropEntriesOf(this.redoStack, pageId);
    const pending = this.queue.cancel(pageId);
    this.changed();
    return pending;
  }

  /** Stores the writes `forgetPage` withdrew after all: the page stayed in the database. */
  resumeWrites(writes: readonly InkWrite[]): void {
    this.queue.resume(writes);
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
    this.write(pageId, [], ids, async (store) => {
      const stamps = await store.deleteStrokes(ids);
      this.erasedNow(ids, strokes, stamps);
    });
  }

  /** Stores `strokes()`, read when the write's turn comes (`shown` until then), and erases `ids` in one write. */
  private writeReplace(pageId: string, shown: readonly Stroke[], strokes: () => Stroke[], ids: string[], erased: readonly Stroke[]): void {
    this.write(pageId, shown, ids, async (store) => {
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
    const restored = this.putBack(pageId, back);
    this.writeReplace(pageId, restored.shown, restored.settle, [...ids], shown);
  }

  private restore(pageId: string, strokes: readonly Stroke[]): void {
    const restored = this.putBack(pageId, strokes);
    this.write(pageId, restored.shown, [], (store) => store.putStrokes(restored.settle()));
  }

  // A restored stroke keeps its id but is stamped with the restore time: its
  // deletion left a tombstone, and sync drops any stroke whose deletion is not
  // earlier than its creation, so with its first time it would vanish again.
  /** Puts the strokes back on the page's list; returns them as shown, and what to store, settled when the write's turn comes. */
  private putBack(pageId: string, strokes: readonly Stroke[]): { shown: Stroke[]; settle: () => Stroke[] } {
    const at = this.now();
    const restored = strokes.map((s) => ({ ...s, createdAt: at }));
    const ids = new Set(strokes.map((s) => s.id));
    this.lists.set(pageId, [...this.strokesOf(pageId).filter((s) => !ids.has(s.id)), ...restored]);
    // Settled once: a failed write tried again must store the same records,
    // and the deletion times it settles from are forgotten the first time.
    let settled: Stroke[] | null = null;
    const settle = () => {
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
    return { shown: restored, settle };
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

  private write(pageId: string, puts: readonly Stroke[], erases: readonly string[], op: InkWrite["op"]): void {
    this.queue.push({ pageId, puts, erases, op });
  }

  private changed(): void {
    this.revision++;
    for (const listener of this.listeners) listener();
  }
}
