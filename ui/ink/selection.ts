// The selected strokes of an open book, and what can be done with them. Every
// change is one step of the book's ink edits. A changed stroke is stored as a
// new stroke with a new id and the old one is erased: sync merges a page's ink
// by stroke id, with deletions winning on both sides, so the other device drops
// the old stroke and takes the new one, whereas a stroke changed under its old
// id would lose to the other side's unchanged copy whenever both had edits.

import type { Stroke } from "../store";
import type { InkEdits } from "./edits";
import type { Edges } from "./geometry";
import {
  placeTransform,
  restyled,
  restyleStrokes,
  selectionEdges,
  transformStrokes,
  moveTransform,
  type Restyle,
  type SelectionTransform,
  type Vec2,
} from "./lasso";

export interface Selected {
  pageId: string;
  /** Ids of the selected strokes, in page order. */
  ids: readonly string[];
  /** The same ids as a set, for the canvas. */
  idSet: ReadonlySet<string>;
}

/** Copied strokes, kept for the life of the page layer so they paste into other books too. */
interface Clipboard {
  strokes: readonly Stroke[];
  box: Edges;
}
let clipboard: Clipboard | null = null;

/** Arrow-key nudges, in page widths. */
export const NUDGE_STEP = 0.002;
export const NUDGE_STEP_LARGE = 0.02;

export class InkSelection {
  private selected: Selected | null = null;
  private readonly listeners = new Set<() => void>();
  private revision = 0;
  private restyling = false;

  constructor(
    private readonly edits: InkEdits,
    private readonly now: () => number = Date.now,
  ) {}

  get current(): Selected | null {
    return this.selected;
  }

  get version(): number {
    return this.revision;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** The selected strokes as the page holds them now, in page order. */
  strokes(): Stroke[] {
    const s = this.selected;
    if (!s) return [];
    return this.edits.strokesOf(s.pageId).filter((stroke) => s.idSet.has(stroke.id));
  }

  select(pageId: string, ids: readonly string[]): void {
    if (ids.length === 0) {
      this.clear();
      return;
    }
    this.selected = { pageId, ids: [...ids], idSet: new Set(ids) };
    this.changed();
  }

  clear(): void {
    if (!this.selected) return;
    this.selected = null;
    this.changed();
  }

  /** Moves and scales the selection: one step, and the new strokes stay selected. */
  transform(t: SelectionTransform): void {
    const s = this.selected;
    const strokes = this.strokes();
    if (!s || strokes.length === 0) return;
    const moved = transformStrokes(strokes, t, this.now());
    this.replace(s.pageId, strokes, moved);
  }

  nudge(dx: number, dy: number): void {
    this.transform(moveTransform(dx, dy));
  }

  /**
   * A new colour or width for the selection. Further changes of the same kind
   * amend the same step until `endRestyle`: a drag through the picker or the
   * slider is one step, and so is each click on a preset.
   */
  restyle(change: Restyle): void {
    const s = this.selected;
    const strokes = this.strokes();
    if (!s || strokes.length === 0) return;
    const ids = strokes.map((stroke) => stroke.id);
    const amend = (stroke: Stroke) => ({ ...stroke, ...restyled(stroke, change) });
    if (this.restyling && this.edits.amendLast(s.pageId, change.kind, ids, amend)) return;
    const changed = restyleStrokes(strokes, change, this.now());
    this.replace(s.pageId, strokes, changed, change.kind);
    this.restyling = true;
  }

  /** The gesture that restyled the selection is over (a pointer was released): the next change is a step of its own. */
  endRestyle(): void {
    this.restyling = false;
  }

  delete(): void {
    const s = this.selected;
    if (!s) return;
    const ids = this.strokes().map((stroke) => stroke.id);
    this.selected = null;
    if (ids.length > 0) this.edits.applyInkCommit(s.pageId, [], ids, { fromSelection: true });
    this.changed();
  }

  copy(): boolean {
    const strokes = this.strokes();
    const box = selectionEdges(strokes);
    if (!box) return false;
    clipboard = { strokes, box };
    return true;
  }

  cut(): void {
    if (this.copy()) this.delete();
  }

  /** Whether there is anything to paste. */
  static get canPaste(): boolean {
    return clipboard !== null;
  }

  /**
   * Pastes the copied strokes onto a page `pageHeight` page widths tall, at
   * their own place or centred on `at`, and selects them.
   */
  paste(pageId: string, pageHeight: number, at?: Vec2): void {
    const copied = clipboard;
    if (!copied) return;
    const pasted = transformStrokes(copied.strokes, placeTransform(copied.box, pageHeight, at), this.now(), pageId);
    this.add(pageId, pasted);
  }

  /** A copy of the selection beside it, selected. */
  duplicate(pageHeight: number): void {
    const s = this.selected;
    const strokes = this.strokes();
    const box = selectionEdges(strokes);
    if (!s || !box) return;
    const offset = NUDGE_STEP_LARGE;
    const shifted = { left: box.left + offset, top: box.top + offset, right: box.right + offset, bottom: box.bottom + offset };
    const t = placeTransform(shifted, pageHeight);
    this.add(s.pageId, transformStrokes(strokes, { ...t, dx: t.dx + offset, dy: t.dy + offset }, this.now()));
  }

  undo(): void {
    const entry = this.edits.lastUndo;
    if (!this.edits.undoInk() || !entry) return;
    if (entry.type === "replace") this.follow(entry.fromSelection, entry.pageId, entry.removed);
    else if (entry.type === "erase") this.follow(entry.fromSelection, entry.pageId, entry.removed);
    else this.follow(false, entry.pageId, []);
  }

  redo(): void {
    const entry = this.edits.lastRedo;
    if (!this.edits.redoInk() || !entry) return;
    if (entry.type === "replace") this.follow(entry.fromSelection, entry.pageId, entry.added);
    else if (entry.type === "add") this.follow(entry.fromSelection, entry.pageId, entry.strokes);
    else this.follow(false, entry.pageId, []);
  }

  // After an undo or redo of a selection's step the strokes it brought back are
  // selected; after any other the selection ends when it lost a stroke.
  private follow(fromSelection: boolean | undefined, pageId: string, back: readonly Stroke[]): void {
    if (fromSelection && back.length > 0) {
      this.select(pageId, back.map((s) => s.id));
      return;
    }
    const s = this.selected;
    if (!s) return;
    const present = new Set(this.edits.strokesOf(s.pageId).map((stroke) => stroke.id));
    if (s.ids.some((id) => !present.has(id))) this.clear();
  }

  private replace(pageId: string, old: readonly Stroke[], next: Stroke[], restyle?: string): void {
    this.edits.applyInkCommit(pageId, next, old.map((s) => s.id), { fromSelection: true, restyle });
    this.select(pageId, next.map((s) => s.id));
  }

  private add(pageId: string, strokes: Stroke[]): void {
    if (strokes.length === 0) return;
    this.edits.applyInkCommit(pageId, strokes, [], { fromSelection: true });
    this.select(pageId, strokes.map((s) => s.id));
  }

  private changed(): void {
    this.revision++;
    for (const listener of this.listeners) listener();
  }
}

/** Forgets what was copied; for tests. */
export function clearInkClipboard(): void {
  clipboard = null;
}
