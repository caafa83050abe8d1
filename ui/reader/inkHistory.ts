import { InkEdits, type InkEditStore } from "../ink";
import { deleteStrokes, putStrokes } from "../store";

const libraryStore: InkEditStore = { putStrokes, deleteStrokes };

/**
 * The ink edits of one opening of a book, aware of pages deleted meanwhile:
 * undo and redo skip the history entries of a deleted page, and no stroke is
 * ever written for such a page (its strokes went with it).
 */
export class ReaderInk {
  readonly edits: InkEdits;
  private readonly deletedPages = new Set<string>();

  constructor(store: InkEditStore = libraryStore) {
    this.edits = new InkEdits({
      store: {
        // Checked when the write runs: writes queued before a deletion are dropped too.
        putStrokes: (strokes) => {
          const kept = strokes.filter((s) => !this.deletedPages.has(s.pageId));
          return kept.length > 0 ? store.putStrokes(kept) : Promise.resolve();
        },
        deleteStrokes: (ids) => store.deleteStrokes(ids),
      },
    });
  }

  pageDeleted(pageId: string): void {
    this.deletedPages.add(pageId);
  }

  undo(): void {
    this.skipping(() => this.edits.undoInk());
  }

  redo(): void {
    this.skipping(() => this.edits.redoInk());
  }

  // An entry of a deleted page changes only that page's list, which nothing
  // shows any more; such steps are taken and the next one follows at once.
  private skipping(step: () => boolean): void {
    for (;;) {
      const deleted = [...this.deletedPages];
      const before = deleted.map((id) => this.edits.strokesOf(id));
      if (!step()) return;
      if (!deleted.some((id, i) => this.edits.strokesOf(id) !== before[i])) return;
    }
  }
}
