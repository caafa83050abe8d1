// Ink edits of one open book: the per-page stroke lists the canvases show and
// the undo/redo history of their commits. Memory changes first, so the page
// shows an edit at once; the database writes follow in the order they were
// made, one after the other, and their failures are not shown to the user.

import { deleteStrokes as dbDeleteStrokes, putStrokes as dbPutStrokes, type Stroke } from "../store";

export type InkEditEntry =
  | { type: "add"; pageId: string; strokes: Stroke[] }
  | { type: "erase"; pageId: string; removed: Stroke[] };

/** The database operations ink edits write through. */
export interface InkEditStore {
  putStrokes(strokes: Stroke[]): Promise<void>;
  deleteStrokes(strokeIds: string[]): Promise<void>;
}

export interface InkEditsOptions {
  store?: InkEditStore;
  now?: () => number;
}

const noStrokes: readonly Stroke[] = Object.freeze([]);
const libraryStore: InkEditStore = { putStrokes: dbPutStrokes, deleteStrokes: dbDeleteStrokes };

export class InkEdits {
  private readonly lists = new Map<string, readonly Stroke[]>();
  private readonly undoStack: InkEditEntry[] = [];
  private readonly redoStack: InkEditEntry[] = [];
  private readonly listeners = new Set<() => void>();
  private readonly store: InkEditStore;
  private readonly now: () => number;
  private writes: Promise<void> = Promise.resolve();
  private revision = 0;

  constructor(options: InkEditsOptions = {}) {
    this.store = options.store ?? libraryStore;
    this.now = options.now ?? Date.now;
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

  /** Resolves once every database write made so far has finished (or failed). */
  settled(): Promise<void> {
    return this.writes;
  }

  applyInkCommit(pageId: string, added: readonly Stroke[], removedIds: readonly string[]): void {
    const removing = new Set(removedIds);
    const current = this.strokesOf(pageId);
    const removed = current.filter((s) => removing.has(s.id));
    this.lists.set(pageId, [...current.filter((s) => !removing.has(s.id)), ...added]);
    this.redoStack.length = 0;
    if (removedIds.length > 0) {
      const ids = [...removedIds];
      this.write((store) => store.deleteStrokes(ids));
      this.undoStack.push({ type: "erase", pageId, removed });
    } else if (added.length > 0) {
      this.undoStack.push({ type: "add", pageId, strokes: [...added] });
    }
    if (added.length > 0) {
      const strokes = [...added];
      this.write((store) => store.putStrokes(strokes));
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
    const list = [...ids];
    this.write((store) => store.deleteStrokes(list));
  }

  // A restored stroke keeps its id but is stamped with the restore time: its
  // deletion left a tombstone, and sync drops any stroke whose deletion is not
  // earlier than its creation, so with its first time it would vanish again.
  private restore(pageId: string, strokes: readonly Stroke[]): void {
    const at = this.now();
    const restored = strokes.map((s) => ({ ...s, createdAt: at }));
    const ids = new Set(strokes.map((s) => s.id));
    this.lists.set(pageId, [...this.strokesOf(pageId).filter((s) => !ids.has(s.id)), ...restored]);
    this.write((store) => store.putStrokes(restored));
  }

  private write(op: (store: InkEditStore) => Promise<void>): void {
    this.writes = this.writes
      .then(() => op(this.store))
      .catch((error: unknown) => {
        console.error("墨迹写入失败", error);
      });
  }

  private changed(): void {
    this.revision++;
    for (const listener of this.listeners) listener();
  }
}
