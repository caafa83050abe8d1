// Everything the reader holds while one book is open, and its page operations:
// a plain object that the screen renders and feeds with input. State changes
// first, so the screen shows a change at once; the database calls follow
// without being waited for, and page operations take the page list the store
// returns, so the reader never counts pages itself.

import { keepOpenUntil } from "../host";
import { messageOf } from "../common";
import {
  deleteStrokes,
  getBook,
  insertPages,
  listPages,
  listStrokes,
  movePage,
  putStrokes,
  removePage,
  replaceStrokes,
  restorePage,
  updateBook,
  type Book,
  type BookFields,
  type Page,
  type RemovedPage,
  type Stroke,
} from "../store";
import { appendToBook, newBlankPage, type ImportProgress } from "../import";
import {
  InkEdits,
  InkSelection,
  NUDGE_STEP,
  NUDGE_STEP_LARGE,
  PenPresence,
  foldWrites,
  loadInkSetting,
  saveInkSetting,
  selectTool,
  type InkEditStore,
  type InkSetting,
  type InkWrite,
  type SelectionTransform,
} from "../ink";
import { editModeNotice, loadEditMode, saveEditMode } from "./editMode";
import type { GestureEffect } from "./gestures";
import type { KeyAction, SelectionOp } from "./keys";
import { clampIndex, isWide, stepTarget, visibleIndices, type Point, type Size, type SpreadChoice } from "./layout";
import { loadSpreadChoice, saveSpreadChoice } from "./spreadChoice";
import { APPEND_FAILED, INK_UNSAVED, PAGE_CHANGE_FAILED, appendedNotice, busyText, pageDeletedNotice, type BusyState } from "./texts";
import { ORIGIN, isZoomed, zoomAbout, type View } from "./zoom";
import { movedList } from "./reorder";

export const NOTICE_MS = 2400;
/** How long a page deletion can be undone from its notice. */
export const UNDO_DELETE_MS = 10_000;
export { INK_UNSAVED as INK_UNSAVED_TEXT } from "./texts";

/** The database operations the reader uses; the library's own by default. */
export interface ReaderStore extends InkEditStore {
  getBook(bookId: string): Promise<Book | undefined>;
  listPages(bookId: string): Promise<Page[]>;
  listStrokes(pageId: string): Promise<Stroke[]>;
  updateBook(bookId: string, fields: BookFields): Promise<void>;
  insertPages(bookId: string, at: number, pages: readonly Page[]): Promise<Page[]>;
  removePage(bookId: string, pageId: string): Promise<RemovedPage>;
  restorePage(bookId: string, page: Page, strokes: readonly Stroke[], at: number, erased?: readonly Stroke[]): Promise<Page[]>;
  movePage(bookId: string, pageId: string, to: number): Promise<Page[]>;
}

export interface ReaderSessionOptions {
  store?: ReaderStore;
}

const libraryStore: ReaderStore = {
  getBook,
  listPages,
  listStrokes,
  updateBook,
  insertPages,
  removePage,
  restorePage,
  movePage,
  putStrokes,
  deleteStrokes,
  replaceStrokes,
};

// The screen already shows these changes; a failure is only logged, and
// closing the window waits for them.
function ignoreFailure(write: Promise<unknown>): void {
  keepOpenUntil(write);
  write.catch((failure: unknown) => console.warn("写入失败", failure));
}

export class ReaderSession {
  readonly bookId: string;
  book: Book | null = null;
  pages: Page[] = [];
  index: number;
  setting: InkSetting = loadInkSetting();
  editMode: boolean = loadEditMode();
  pageManagerOpen = false;
  view: View = { zoom: 1, pan: ORIGIN };
  dragging = false;
  stage: Size = { width: 0, height: 0 };
  busy: BusyState | null = null;
  notice: string | null = null;
  /** Stroke lists and the ink history, for as long as this book is open. */
  readonly ink: InkEdits;
  /** The selected strokes, on one page at a time, and what is done to them. */
  readonly selection: InkSelection;
  /** Palm rejection for every page of this reader: once a pen touched one, fingers and the mouse draw on none. */
  readonly pen = new PenPresence();

  private readonly store: ReaderStore;
  private readonly listeners = new Set<() => void>();
  private revision = 0;
  private noticeTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly strokeLoads = new Set<string>();
  /** Pages whose strokes could not be read; tried again at the next page change. */
  private readonly failedLoads = new Set<string>();
  private loadingStrokes = false;
  private closed = false;
  // Page writes run in the order they are started, so the list returned by
  // the latest one started holds the effect of all the others.
  private pageOps = 0;
  private readonly deleted = new Set<string>();
  /** The page deleted last, for as long as its notice offers to bring it back. */
  private lastDeletion: {
    page: Page;
    index: number;
    held: readonly Stroke[] | null;
    /** The page's ink writes that were not stored yet, which bringing it back stores instead. */
    pending: readonly InkWrite[];
    removal: Promise<RemovedPage>;
  } | null = null;
  private readonly unsubscribeInk: () => void;
  private readonly unsubscribeSelection: () => void;

  constructor(bookId: string, pageOrder: number, options: ReaderSessionOptions = {}) {
    this.bookId = bookId;
    this.index = Math.max(0, Math.trunc(pageOrder) || 0);
    this.store = options.store ?? libraryStore;
    this.ink = new InkEdits({ store: this.store });
    this.unsubscribeInk = this.ink.subscribe(() => this.changed());
    this.selection = new InkSelection(this.ink);
    this.unsubscribeSelection = this.selection.subscribe(() => this.changed());
    saveInkSetting(this.setting);
  }

  // --- subscription, as `useSyncExternalStore` wants it ---

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  get version(): number {
    return this.revision;
  }

  /** Ends the session: no more notices or changes; pending writes still finish. */
  close(): void {
    this.closed = true;
    if (this.noticeTimer) clearTimeout(this.noticeTimer);
    this.noticeTimer = null;
    this.unsubscribeInk();
    this.unsubscribeSelection();
    this.ink.close();
    this.listeners.clear();
  }

  // --- derived ---

  get wide(): boolean {
    return isWide(this.stage, this.spreadChoice);
  }

  /** One page or two side by side, as chosen on this device; by the area's shape until then. */
  spreadChoice: SpreadChoice = loadSpreadChoice();

  /** The top bar's choice: the other of what is shown now, remembered from then on. */
  toggleSpread(): void {
    this.spreadChoice = this.wide ? "one" : "two";
    saveSpreadChoice(this.spreadChoice);
    // A two-page spread starts where the one page was; the page shown stays shown.
    this.changed();
  }

  get hand(): boolean {
    return this.editMode && this.setting.tool === "hand";
  }

  get pannable(): boolean {
    return this.hand || isZoomed(this.view.zoom);
  }

  get visiblePages(): Page[] {
    return visibleIndices(this.index, this.pages.length, this.wide).map((i) => this.pages[i]!);
  }

  /** The status line: an append's progress, else the notice, else the ink that waits to be saved. */
  get status(): string | null {
    if (this.busy) return busyText(this.busy);
    if (this.notice) return this.notice;
    return this.ink.saveFailing ? INK_UNSAVED : null;
  }

  // --- opening ---

  /** Loads the book and its pages; a missing book leaves the reader opening. */
  async open(): Promise<void> {
    try {
      const book = await this.store.getBook(this.bookId);
      if (!book || this.closed) return;
      const pages = await this.store.listPages(this.bookId);
      if (this.closed) return;
      this.book = book;
      this.pages = pages;
      this.index = clampIndex(this.index, pages.length);
      this.changed();
    } catch (failure) {
      console.error("打开书失败", failure);
    }
  }

  // --- view ---

  setStage(size: Size): void {
    if (size.width === this.stage.width && size.height === this.stage.height) return;
    this.stage = size;
    this.changed();
  }

  /**
   * A new colour or width while strokes are selected restyles them as well;
   * choosing another tool ends the selection.
   */
  setSetting(setting: InkSetting): void {
    const before = this.setting;
    if (this.selection.current) {
      if (setting.tool !== before.tool) this.selection.clear();
      else if (setting.color !== before.color) this.selection.restyle({ kind: "color", color: setting.color });
      else if (setting.width !== before.width) this.selection.restyle({ kind: "width", width: setting.width });
    }
    this.setting = setting;
    saveInkSetting(setting);
    this.changed();
  }

  setEditMode(on: boolean): void {
    if (!on) this.selection.clear();
    this.editMode = on;
    // The pointers the gestures forget will never end their pan or pinch.
    this.dragging = false;
    saveEditMode(on);
    this.showNotice(editModeNotice(on));
  }

  setPageManagerOpen(open: boolean): void {
    if (this.pageManagerOpen === open) return;
    this.pageManagerOpen = open;
    this.changed();
  }

  showNotice(text: string, ms = NOTICE_MS): void {
    if (this.closed) return;
    if (this.noticeTimer) clearTimeout(this.noticeTimer);
    // Another notice takes the place of a deletion's, and its offer ends with it.
    this.lastDeletion = null;
    this.notice = text;
    this.noticeTimer = setTimeout(() => {
      this.noticeTimer = null;
      this.notice = null;
      this.lastDeletion = null;
      this.changed();
    }, ms);
    this.changed();
  }

  /**
   * Ink drawn or erased on a page. Once there is newer ink, Ctrl+Z takes that
   * back first: a deletion's offer ends, as its notice does.
   */
  commitInk(pageId: string, added: readonly Stroke[], removedIds: readonly string[]): void {
    if (this.lastDeletion && (added.length > 0 || removedIds.length > 0)) this.endDeletionOffer();
    this.ink.applyInkCommit(pageId, added, removedIds);
  }

  private endDeletionOffer(): void {
    this.lastDeletion = null;
    if (this.noticeTimer) clearTimeout(this.noticeTimer);
    this.noticeTimer = null;
    this.notice = null;
    this.changed();
  }

  /** Whether the notice shown offers to undo a page deletion. */
  get canUndoDeletion(): boolean {
    return this.lastDeletion !== null;
  }

  /** Zooms about a focus point, given with the centre of the reading area (client coordinates). */
  zoomTo(target: number, focus?: Point, centre?: Point): void {
    const next = zoomAbout(this.view, target, focus, centre);
    if (next) this.setView(next);
  }

  resetView(): void {
    this.setView({ zoom: 1, pan: ORIGIN });
  }

  recentre(): void {
    this.setView({ ...this.view, pan: ORIGIN });
  }

  private setView(view: View): void {
    this.view = view;
    this.changed();
  }

  applyGestures(effects: readonly GestureEffect[]): void {
    for (const effect of effects) {
      switch (effect.kind) {
        case "dragging":
          if (this.dragging !== effect.on) {
            this.dragging = effect.on;
            this.changed();
          }
          break;
        case "pan":
          this.setView({ ...this.view, pan: effect.pan });
          break;
        case "pinch":
          this.setView({ zoom: effect.zoom, pan: effect.pan });
          break;
        case "zoom":
          this.setView({ ...this.view, zoom: effect.zoom });
          break;
        case "reset":
          this.resetView();
          break;
        case "step":
          this.stepPage(effect.direction);
          break;
      }
    }
  }

  /** Carries out a key's action; leaving is the screen's. */
  applyKey(action: Exclude<KeyAction, { kind: "leave" }>): void {
    switch (action.kind) {
      case "step":
        this.stepPage(action.direction);
        break;
      case "tool":
        // As the toolbar's buttons do: the tool comes with its own remembered width.
        this.setSetting(selectTool(this.setting, action.tool));
        break;
      case "recentre":
        this.recentre();
        break;
      case "undo":
        // While a page deletion's notice shows, Ctrl+Z brings the page back.
        if (this.lastDeletion) this.undoPageDeletion();
        else this.selection.undo();
        break;
      case "redo":
        this.selection.redo();
        break;
      case "nudge": {
        const step = action.large ? NUDGE_STEP_LARGE : NUDGE_STEP;
        this.selection.nudge(action.dx * step, action.dy * step);
        break;
      }
      case "selection":
        this.applySelectionOp(action.op);
        break;
    }
  }

  /** Where a paste goes: the page under the pointer and the point there, else the first page shown at the copied place. */
  pasteTarget: () => { pageId: string; at?: Point } | null = () => {
    const page = this.visiblePages[0];
    return page ? { pageId: page.id } : null;
  };

  applySelectionOp(op: SelectionOp): void {
    const selection = this.selection;
    switch (op) {
      case "delete":
        selection.delete();
        break;
      case "copy":
        selection.copy();
        break;
      case "cut":
        selection.cut();
        break;
      case "duplicate": {
        const pageId = selection.current?.pageId;
        if (pageId) selection.duplicate(this.pageHeightOf(pageId));
        break;
      }
      case "paste": {
        const target = this.editMode ? this.pasteTarget() : null;
        if (target && this.ink.hasPage(target.pageId)) selection.paste(target.pageId, this.pageHeightOf(target.pageId), target.at);
        break;
      }
      case "deselect":
        selection.clear();
        break;
    }
  }

  transformSelection(t: SelectionTransform): void {
    this.selection.transform(t);
  }

  /** A page's height in page widths, where strokes may lie. */
  private pageHeightOf(pageId: string): number {
    const page = this.pages.find((p) => p.id === pageId);
    return page && page.width > 0 ? page.height / page.width : Number.POSITIVE_INFINITY;
  }

  // --- turning pages ---

  goToPage(index: number): void {
    // Until the book has loaded there is nothing to turn to, and a key pressed
    // then must not move the book off the page it opens at.
    if (!this.book) return;
    const i = clampIndex(index, this.pages.length);
    this.index = i;
    const selectedOn = this.selection.current?.pageId;
    if (selectedOn && !this.visiblePages.some((p) => p.id === selectedOn)) this.selection.clear();
    for (const id of this.failedLoads) this.strokeLoads.delete(id);
    this.failedLoads.clear();
    this.view = { zoom: 1, pan: ORIGIN };
    ignoreFailure(this.store.updateBook(this.book.id, { lastPageOrder: i, lastReadAt: Date.now() }));
    this.changed();
  }

  stepPage(direction: 1 | -1): void {
    this.goToPage(stepTarget(this.index, direction, this.wide));
  }

  // --- page operations ---

  async jump(index: number): Promise<void> {
    if (!this.book) return;
    try {
      await this.pageWrite(this.store.listPages(this.book.id));
    } catch (failure) {
      console.error("读取页面失败", failure);
    }
    this.goToPage(index);
    this.setPageManagerOpen(false);
  }

  addBlankPage(): void {
    const book = this.book;
    if (!book) return;
    const page = newBlankPage(book.id, this.pages.length, "ruled");
    this.pages = [...this.pages, page];
    this.pageManagerOpen = false;
    this.goToPage(this.pages.length - 1);
    this.pageOp(this.store.insertPages(book.id, Number.MAX_SAFE_INTEGER, [page]), () => {
      // Ink drawn on a page the store does not hold would be stored for nothing.
      this.deleted.add(page.id);
      this.ink.forgetPage(page.id);
      this.takePages(this.pages.filter((p) => p.id !== page.id));
    });
  }

  deleteCurrentPage(): void {
    const book = this.book;
    if (!book || this.pages.length <= 1) return;
    const doomed = this.pages[this.index];
    if (!doomed) return;
    // What the page shows, unsaved ink included: an undo puts back at least this.
    const held = this.ink.hasPage(doomed.id) ? this.ink.strokesOf(doomed.id) : null;
    this.deleted.add(doomed.id);
    const pending = this.ink.forgetPage(doomed.id);
    const index = this.index;
    this.pages = this.pages.filter((p) => p.id !== doomed.id);
    this.pageManagerOpen = false;
    this.goToPage(Math.min(index, this.pages.length - 1));
    const removal = this.store.removePage(book.id, doomed.id);
    // Refused, the page stays in the book and shows at the next opening, with its ink stored.
    removal.catch(() => this.ink.resumeWrites(pending));
    this.pageOp(removal.then((removed) => removed.pages));
    this.showNotice(pageDeletedNotice(index + 1), UNDO_DELETE_MS);
    this.lastDeletion = { page: doomed, index, held, pending, removal };
  }

  /** Brings back the page deleted last, at its place with its strokes, while its notice shows. */
  undoPageDeletion(): void {
    const last = this.lastDeletion;
    const book = this.book;
    if (!last || !book) return;
    this.endDeletionOffer();
    const { page, index, held, pending } = last;
    this.deleted.delete(page.id);
    this.ink.bringBackPage(page.id, held ?? []);
    const at = Math.min(index, this.pages.length);
    this.pages = [...this.pages.slice(0, at), page, ...this.pages.slice(at)].map((p, order) => (p.order === order ? p : { ...p, order }));
    this.goToPage(at);
    const restore = last.removal.then(
      (removed) => {
        // Deleted again meanwhile: that deletion stands, and an undo of it brings the page back.
        if (this.deleted.has(page.id)) return this.store.listPages(book.id);
        // The page comes back as it showed, and as the store would hold it
        // had its queued writes been stored: ink it had not loaded, or that
        // another writer stored meanwhile, is not dropped, and what those
        // writes erased stays erased.
        // What the page shows now holds the edits made since it came back: a
        // stroke it showed then and no longer shows was erased, not lost.
        const stored = foldWrites(removed.strokes, pending);
        const now = this.ink.strokesOf(page.id);
        const shown = new Set([...(held ?? []), ...now].map((s) => s.id));
        const strokes = [...now, ...stored.filter((s) => !shown.has(s.id))];
        const kept = new Set(strokes.map((s) => s.id));
        this.ink.bringBackPage(page.id, strokes);
        const erased = removed.strokes.filter((s) => !kept.has(s.id));
        return this.store.restorePage(book.id, removed.page ?? page, strokes, at, erased);
      },
      // The deletion was refused: the page never left the store, so a list
      // that cannot be read now must not take it, and its ink, out again.
      () => this.store.listPages(book.id).catch(() => this.pages),
    );
    this.pageOp(restore, () => {
      this.deleted.add(page.id);
      this.ink.forgetPage(page.id);
      this.takePages(this.pages.filter((p) => p.id !== page.id));
    });
  }

  /** Moves the page at `from` to `to`; the page shown stays shown. */
  movePage(from: number, to: number): void {
    const book = this.book;
    const moving = this.pages[from];
    if (!book || !moving || from === to || to < 0 || to >= this.pages.length) return;
    const shown = this.pages[this.index]?.id;
    this.pages = movedList(this.pages, from, to).map((page, order) => ({ ...page, order }));
    const index = this.pages.findIndex((p) => p.id === shown);
    if (index >= 0 && index !== this.index) {
      this.index = index;
      ignoreFailure(this.store.updateBook(book.id, { lastPageOrder: index }));
    }
    this.changed();
    this.pageOp(this.store.movePage(book.id, moving.id, to), () => {
      // Back to the order the store holds, when it can be read.
      this.pageWrite(this.store.listPages(book.id)).catch(() => {});
    });
  }

  async append(files: readonly File[]): Promise<void> {
    const book = this.book;
    // A second append at once would insert at a position the first one moves.
    if (!book || files.length === 0 || this.busy) return;
    this.setBusy({ stage: "准备中" });
    try {
      const insert = (bookId: string, at: number, pages: readonly Page[]) =>
        this.pageWrite(this.store.insertPages(bookId, at, pages));
      const onProgress = (progress: ImportProgress) => this.setBusy({ ...progress });
      const result = await appendToBook(book.id, files, this.index + 1, onProgress, insert);
      if (this.closed) return;
      const first = result.pages[result.firstOrder]?.id;
      // A page deleted meanwhile holds back the list with the new pages until its own answer comes.
      if (!this.pages.some((p) => p.id === first)) this.takePages(result.pages.filter((p) => !this.deleted.has(p.id)));
      const at = this.pages.findIndex((p) => p.id === first);
      this.goToPage(at >= 0 ? at : result.firstOrder);
      this.showNotice(appendedNotice(result.added));
    } catch (failure) {
      console.error("续加失败", failure);
      this.showNotice(messageOf(failure, APPEND_FAILED));
    } finally {
      this.setBusy(null);
    }
  }

  // The screen already shows the change; when the store refuses it, the user is told.
  private pageOp(write: Promise<Page[]>, undo?: () => void): void {
    const done = this.pageWrite(write).catch((failure: unknown) => {
      console.error("页面写入失败", failure);
      if (this.closed) return;
      undo?.();
      this.showNotice(PAGE_CHANGE_FAILED);
    });
    keepOpenUntil(done);
  }

  private setBusy(busy: BusyState | null): void {
    if (this.closed) return;
    this.busy = busy;
    this.changed();
  }

  // Takes the page list a page write returns when no later write has been
  // started since: that one's list will be newer. Pages deleted here stay
  // out, whatever the order in which the answers arrive.
  private async pageWrite(write: Promise<Page[]>): Promise<Page[]> {
    const ticket = ++this.pageOps;
    const pages = await write;
    if (ticket === this.pageOps && !this.closed) this.takePages(pages.filter((p) => !this.deleted.has(p.id)));
    return pages;
  }

  // The page shown stays shown where it moved to.
  private takePages(pages: Page[]): void {
    const shown = this.pages[this.index]?.id;
    this.pages = pages;
    const at = pages.findIndex((p) => p.id === shown);
    const index = at >= 0 ? at : clampIndex(this.index, pages.length);
    if (index !== this.index && this.book) {
      this.index = index;
      ignoreFailure(this.store.updateBook(this.book.id, { lastPageOrder: index, lastReadAt: Date.now() }));
    }
    this.changed();
  }

  // --- strokes ---

  // Strokes of the pages shown, loaded once per page and one page after another.
  private loadVisibleStrokes(): void {
    if (this.loadingStrokes || !this.book) return;
    const missing = this.visiblePages.map((p) => p.id).filter((id) => !this.strokeLoads.has(id));
    if (missing.length === 0) return;
    this.loadingStrokes = true;
    void (async () => {
      for (const pageId of missing) {
        this.strokeLoads.add(pageId);
        try {
          // Writes still queued for the page, maybe by the book's last opening, count as stored.
          const pending = this.ink.pendingWritesOf(pageId);
          const loaded = foldWrites(await this.store.listStrokes(pageId), pending);
          if (this.closed) return;
          // Ink drawn before the list arrived stays, on top.
          const early: readonly Stroke[] = this.ink.hasPage(pageId) ? this.ink.strokesOf(pageId) : [];
          const earlyIds = new Set(early.map((s) => s.id));
          this.ink.setPageStrokes(pageId, [...loaded.filter((s) => !earlyIds.has(s.id)), ...early]);
        } catch (failure) {
          console.error("读取笔迹失败", failure);
          this.failedLoads.add(pageId);
        }
      }
    })().finally(() => {
      this.loadingStrokes = false;
      // Pages that came into view meanwhile.
      if (!this.closed) this.loadVisibleStrokes();
    });
  }

  private changed(): void {
    if (this.closed) return;
    this.revision++;
    this.loadVisibleStrokes();
    for (const listener of this.listeners) listener();
  }
}
