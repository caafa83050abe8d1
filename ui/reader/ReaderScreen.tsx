import { keepOpenUntil } from "../host";
import { useCallback, useEffect, useMemo, useReducer, useRef, useState, useSyncExternalStore, type CSSProperties } from "react";
import {
  deletePage,
  getBook,
  listPages,
  listStrokes,
  putPages,
  reorderPages,
  updateBook,
  type Book,
  type Page,
  type Stroke,
} from "../store";
import { appendToBook, newBlankPage } from "../import";
import { InkEdits, loadInkSetting, saveInkSetting, type InkSetting } from "../ink";
import { InkToolbar } from "../ink/toolbar";
import { ExportDialog, saveDownload } from "../export";
import { editModeNotice, loadEditMode, saveEditMode } from "./editMode";
import type { GestureEffect } from "./gestures";
import { keyAction, keyFocusOf, keyPreventsDefault } from "./keys";
import {
  clampIndex,
  isWide,
  layoutSpread,
  needsRecentre,
  pageChip,
  spreadSize,
  stepTarget,
  visibleIndices,
  zoomStep,
  type Point,
  type Size,
} from "./layout";
import { cachedAssetLoader } from "./assets";
import { PageManager } from "./PageManager";
import { indexAfterMove, movedList } from "./reorder";
import { ThumbnailCache } from "./thumbnails";
import { PageView } from "./PageView";
import { APPEND_FAILED, appendedNotice, busyText, failureText, zoomPercent, type BusyState } from "./texts";
import { useStageInput } from "./useStageInput";
import { ORIGIN, UNZOOMED_AT, ZOOM_BUTTON_FACTOR, isZoomed, wheelZoomFactor, zoomAbout, type View } from "./zoom";
import "./reader.css";

export const NOTICE_MS = 2400;
export const OPENING_TEXT = "正在打开…";

export interface ReaderScreenProps {
  bookId: string;
  /** The page order to open at; clamped to the book's pages. */
  pageOrder: number;
  onLeave: () => void;
}

// Everything the reader holds while a book is open. Event handlers read and
// change it directly, so that quick successive events (two key presses in one
// frame, pointer moves) build on each other; every change re-renders.
interface ReaderModel {
  book: Book | null;
  pages: Page[];
  index: number;
  setting: InkSetting;
  pageManagerOpen: boolean;
  editMode: boolean;
  view: View;
  dragging: boolean;
  stage: Size;
  busy: BusyState | null;
  notice: string | null;
}

// The screen already shows these changes; a failure is only logged, and
// closing the window waits for them.
function ignoreFailure(write: Promise<unknown>): void {
  keepOpenUntil(write);
  write.catch((failure: unknown) => console.warn("写入失败", failure));
}

export function ReaderScreen({ bookId, pageOrder, onLeave }: ReaderScreenProps) {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const [exportOpen, setExportOpen] = useState(false);
  const modelRef = useRef<ReaderModel | null>(null);
  modelRef.current ??= {
    book: null,
    pages: [],
    index: Math.max(0, Math.trunc(pageOrder) || 0),
    setting: loadInkSetting(),
    pageManagerOpen: false,
    editMode: loadEditMode(),
    view: { zoom: 1, pan: ORIGIN },
    dragging: false,
    stage: { width: 0, height: 0 },
    busy: null,
    notice: null,
  };
  const m = modelRef.current;
  // Stroke lists and the ink history, for as long as this book is open.
  const ink = useMemo(() => new InkEdits(), []);
  useSyncExternalStore(ink.subscribe, () => ink.version);
  const loadAsset = useMemo(() => cachedAssetLoader(), []);
  const thumbnails = useMemo(() => new ThumbnailCache(loadAsset, (pageId) => ink.strokesOf(pageId)), [loadAsset, ink]);
  const stageRef = useRef<HTMLDivElement>(null);
  const alive = useRef(true);
  const noticeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const strokeLoads = useRef(new Set<string>());
  const onLeaveRef = useRef(onLeave);
  onLeaveRef.current = onLeave;

  const change = useCallback((patch: Partial<ReaderModel>) => {
    Object.assign(modelRef.current!, patch);
    if (alive.current) rerender();
  }, []);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      if (noticeTimer.current) clearTimeout(noticeTimer.current);
    };
  }, []);

  // The setting is stored once at opening and after every change.
  useEffect(() => saveInkSetting(m.setting), [m.setting]);

  // Opening: the book, then its pages. A missing book leaves the opening text.
  useEffect(() => {
    let current = true;
    (async () => {
      const book = await getBook(bookId);
      if (!book || !current) return;
      const pages = await listPages(bookId);
      if (!current) return;
      change({ book, pages, index: clampIndex(modelRef.current!.index, pages.length) });
    })().catch((failure: unknown) => console.error("打开书失败", failure));
    return () => {
      current = false;
    };
  }, [bookId, change]);

  const wide = isWide(m.stage);
  const visible = visibleIndices(m.index, m.pages.length, wide);
  const visiblePages = visible.map((i) => m.pages[i]!);
  const visibleKey = visiblePages.map((p) => p.id).join(" ");

  // Strokes of the pages shown, loaded once per page and one page after another.
  useEffect(() => {
    const wanted = visibleKey ? visibleKey.split(" ") : [];
    const missing = wanted.filter((id) => !strokeLoads.current.has(id));
    if (missing.length === 0) return;
    for (const id of missing) strokeLoads.current.add(id);
    (async () => {
      for (const pageId of missing) {
        try {
          const loaded = await listStrokes(pageId);
          if (!alive.current) return;
          // Ink drawn before the list arrived stays, on top.
          const early: readonly Stroke[] = ink.hasPage(pageId) ? ink.strokesOf(pageId) : [];
          const earlyIds = new Set(early.map((s) => s.id));
          ink.setPageStrokes(pageId, [...loaded.filter((s) => !earlyIds.has(s.id)), ...early]);
        } catch (failure) {
          console.error("读取笔迹失败", failure);
          strokeLoads.current.delete(pageId);
        }
      }
    })();
  }, [visibleKey, ink]);

  const showNotice = useCallback(
    (text: string) => {
      if (noticeTimer.current) clearTimeout(noticeTimer.current);
      change({ notice: text });
      noticeTimer.current = setTimeout(() => {
        noticeTimer.current = null;
        change({ notice: null });
      }, NOTICE_MS);
    },
    [change],
  );

  const goToPage = useCallback(
    (index: number, count = modelRef.current!.pages.length) => {
      // Until the book has loaded there is nothing to turn to, and a key pressed
      // then must not move the book off the page it opens at.
      if (!modelRef.current!.book) return;
      const i = clampIndex(index, count);
      change({ index: i, view: { zoom: 1, pan: ORIGIN } });
      const book = modelRef.current!.book;
      if (book) ignoreFailure(updateBook(book.id, { lastPageOrder: i, lastReadAt: Date.now() }));
    },
    [change],
  );

  const stepPage = useCallback(
    (direction: 1 | -1) => {
      const model = modelRef.current!;
      goToPage(stepTarget(model.index, direction, isWide(model.stage)));
    },
    [goToPage],
  );

  const zoomTo = useCallback(
    (target: number, focus?: Point) => {
      const model = modelRef.current!;
      let centre: Point | undefined;
      if (focus && stageRef.current) {
        const rect = stageRef.current.getBoundingClientRect();
        centre = { x: rect.left + rect.width / 2, y: rect.top + rect.height / 2 };
      }
      const next = zoomAbout(model.view, target, focus, centre);
      if (next) change({ view: next });
    },
    [change],
  );

  const resetView = useCallback(() => change({ view: { zoom: 1, pan: ORIGIN } }), [change]);
  const recentre = useCallback(() => change({ view: { ...modelRef.current!.view, pan: ORIGIN } }), [change]);

  const setSetting = useCallback((setting: InkSetting) => change({ setting }), [change]);

  const { handlers: stageHandlers, recognizer } = useStageInput({
    stage: stageRef,
    context: () => {
      const model = modelRef.current!;
      const hand = model.editMode && model.setting.tool === "hand";
      return {
        zoom: model.view.zoom,
        pan: model.view.pan,
        pannable: hand || isZoomed(model.view.zoom),
        editMode: model.editMode,
      };
    },
    apply: (effects: GestureEffect[]) => {
      for (const effect of effects) {
        const view = modelRef.current!.view;
        switch (effect.kind) {
          case "dragging":
            if (modelRef.current!.dragging !== effect.on) change({ dragging: effect.on });
            break;
          case "pan":
            change({ view: { ...view, pan: effect.pan } });
            break;
          case "pinch":
            change({ view: { zoom: effect.zoom, pan: effect.pan } });
            break;
          case "zoom":
            change({ view: { ...view, zoom: effect.zoom } });
            break;
          case "reset":
            resetView();
            break;
          case "step":
            stepPage(effect.direction);
            break;
        }
      }
    },
    wheel: (event) => {
      const model = modelRef.current!;
      const hand = model.editMode && model.setting.tool === "hand";
      if (!event.ctrlKey && !hand) return false;
      zoomTo(model.view.zoom * wheelZoomFactor(event.deltaY), { x: event.clientX, y: event.clientY });
      return true;
    },
  });

  const setEditMode = useCallback(
    (on: boolean) => {
      recognizer.clear();
      // The forgotten pointers will never end their pan or pinch.
      change({ editMode: on, dragging: false });
      saveEditMode(on);
      showNotice(editModeNotice(on));
    },
    [change, recognizer, showNotice],
  );

  // Stage size, kept current.
  const hasBook = m.book !== null;
  useEffect(() => {
    const stage = stageRef.current;
    if (!stage) return;
    const measure = () => {
      const size = { width: stage.clientWidth, height: stage.clientHeight };
      const old = modelRef.current!.stage;
      if (old.width !== size.width || old.height !== size.height) change({ stage: size });
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(stage);
    return () => observer.disconnect();
  }, [hasBook, change]);

  // Page operations of the page manager.
  const closePageManager = useCallback(() => change({ pageManagerOpen: false }), [change]);

  const jump = useCallback(
    async (index: number) => {
      let count = modelRef.current!.pages.length;
      try {
        const pages = await listPages(bookId);
        if (!alive.current) return;
        change({ pages });
        count = pages.length;
      } catch (failure) {
        console.error("读取页面失败", failure);
      }
      goToPage(index, count);
      closePageManager();
    },
    [bookId, change, goToPage, closePageManager],
  );

  const addBlankPage = useCallback(() => {
    const model = modelRef.current!;
    if (!model.book) return;
    const page = newBlankPage(model.book.id, model.pages.length, "ruled");
    const count = model.pages.length + 1;
    ignoreFailure(putPages([page]));
    change({ pages: [...model.pages, page] });
    ignoreFailure(updateBook(model.book.id, { pageCount: count }));
    goToPage(count - 1, count);
    closePageManager();
  }, [change, goToPage, closePageManager]);

  // The page shown stays shown; only its number changes.
  const movePage = useCallback(
    (from: number, to: number) => {
      const model = modelRef.current!;
      if (!model.book || from === to) return;
      const moved = movedList(model.pages, from, to).map((page, order) => ({ ...page, order }));
      const index = indexAfterMove(model.index, from, to);
      change({ pages: moved, index });
      ignoreFailure(reorderPages(model.book.id, moved.map((p) => p.id)));
      ignoreFailure(updateBook(model.book.id, { lastPageOrder: index }));
    },
    [change],
  );

  const deleteCurrentPage = useCallback(() => {
    const model = modelRef.current!;
    if (!model.book || model.pages.length <= 1) return;
    const doomed = model.pages[model.index];
    if (!doomed) return;
    ink.forgetPage(doomed.id);
    ignoreFailure(deletePage(doomed.id));
    const remaining = model.pages.filter((p) => p.id !== doomed.id);
    change({ pages: remaining });
    ignoreFailure(reorderPages(model.book.id, remaining.map((p) => p.id)));
    closePageManager();
    goToPage(Math.min(model.index, remaining.length - 1), remaining.length);
  }, [change, goToPage, closePageManager, ink]);

  const append = useCallback(
    async (files: File[]) => {
      const model = modelRef.current!;
      // A second append at once would interleave two renumberings of the same book.
      if (!model.book || files.length === 0 || model.busy) return;
      const bookIdNow = model.book.id;
      change({ busy: { stage: "准备中" } });
      try {
        const result = await appendToBook(bookIdNow, files, model.index + 1, (progress) => {
          if (alive.current) change({ busy: { ...progress } });
        });
        const pages = await listPages(bookIdNow);
        if (!alive.current) return;
        change({ pages });
        goToPage(result.firstOrder, pages.length);
        showNotice(appendedNotice(result.added));
      } catch (failure) {
        console.error("续加失败", failure);
        if (alive.current) showNotice(failureText(failure, APPEND_FAILED));
      } finally {
        if (alive.current) change({ busy: null });
      }
    },
    [change, goToPage, showNotice],
  );

  // Keyboard, on the window while the reader is open.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const action = keyAction(event, keyFocusOf(event.target));
      if (!action) return;
      // A popover or the colour picker that took this Escape keeps the reader open.
      if (action.kind === "leave" && event.defaultPrevented) return;
      if (keyPreventsDefault(action)) event.preventDefault();
      const model = modelRef.current!;
      switch (action.kind) {
        case "step":
          stepPage(action.direction);
          break;
        case "leave":
          onLeaveRef.current();
          break;
        case "tool":
          change({ setting: { ...model.setting, tool: action.tool } });
          break;
        case "recentre":
          recentre();
          break;
        case "undo":
          ink.undoInk();
          break;
        case "redo":
          ink.redoInk();
          break;
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [change, stepPage, recentre, ink]);

  const commitFor = useMemo(() => {
    const callbacks = new Map<string, (added: Stroke[], removedIds: string[]) => void>();
    return (pageId: string) => {
      let commit = callbacks.get(pageId);
      if (!commit) {
        commit = (added, removedIds) => ink.applyInkCommit(pageId, added, removedIds);
        callbacks.set(pageId, commit);
      }
      return commit;
    };
  }, [ink]);

  if (!m.book) {
    return (
      <div className={`rd ${m.editMode ? "is-editing" : "is-reading"}`}>
        <div className="rd-opening">{OPENING_TEXT}</div>
      </div>
    );
  }

  const hand = m.editMode && m.setting.tool === "hand";
  const { zoom, pan } = m.view;
  const sizes = layoutSpread(m.pages, m.index, m.stage);
  const spread = spreadSize(sizes);
  const step = zoomStep(zoom);
  const showRecentre = sizes.length > 0 && needsRecentre(pan, spread, zoom);
  const showZoomBar = hand || isZoomed(zoom);
  const pct = zoomPercent(zoom);
  const spreadStyle: CSSProperties = {
    transform: `translate(${pan.x}px, ${pan.y}px) scale(${zoom})`,
  };
  const status = m.busy ? busyText(m.busy) : m.notice;

  return (
    <div className={`rd ${m.editMode ? "is-editing" : "is-reading"}${hand ? " is-hand" : ""}`}>
      <header className="rd-top">
        <button type="button" className="icon-btn rd-back" aria-label="返回书架" title="返回书架" onClick={onLeave}>
          ←
        </button>
        <div className="rd-title">{m.book.title}</div>
        <div className="rd-page-chip">{pageChip(m.index, m.pages.length, wide)}</div>
        <button type="button" className="rd-export" onClick={() => setExportOpen(true)}>
          导出 PDF
        </button>
        <button type="button" className="rd-pages" onClick={() => change({ pageManagerOpen: true })}>
          页面
        </button>
      </header>

      <div className="rd-stage" ref={stageRef} {...stageHandlers}>
        <div className={`rd-spread${m.dragging ? " is-dragging" : ""}`} style={spreadStyle}>
          {sizes.map((size, slot) => (
            <PageView
              key={`slot-${slot}`}
              page={visiblePages[slot]!}
              width={size.width}
              height={size.height}
              zoomStep={step}
              strokes={ink.strokesOf(visiblePages[slot]!.id)}
              setting={m.setting}
              editable={m.editMode && !hand}
              onCommit={commitFor(visiblePages[slot]!.id)}
              loadAsset={loadAsset}
            />
          ))}
        </div>
      </div>

      <InkToolbar
        setting={m.setting}
        onSettingChange={setSetting}
        editable={m.editMode}
        canUndo={ink.canUndo}
        canRedo={ink.canRedo}
        onUndo={() => ink.undoInk()}
        onRedo={() => ink.redoInk()}
        onOpenPages={() => change({ pageManagerOpen: true })}
        onToggleEdit={() => setEditMode(!modelRef.current!.editMode)}
        area={stageRef}
      />

      {showRecentre && (
        <button
          type="button"
          className="rd-recenter"
          title="页面拖远了：点一下回到正中（快捷键 0）"
          onClick={recentre}
        >
          <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
            <rect x="2" y="2" width="12" height="12" rx="2" fill="none" stroke="currentColor" strokeWidth="1.4" />
            <path d="M8 5v6M5 8h6" stroke="currentColor" strokeWidth="1.4" strokeLinecap="round" />
          </svg>
          回到页面
        </button>
      )}

      {showZoomBar && (
        <div className="rd-zoombar" role="group" aria-label="缩放">
          <button
            type="button"
            aria-label="缩小"
            title="缩小"
            disabled={zoom <= UNZOOMED_AT}
            onClick={() => zoomTo(modelRef.current!.view.zoom / ZOOM_BUTTON_FACTOR)}
          >
            −
          </button>
          <button
            type="button"
            className="rd-zoom-pct"
            title="点一下回到 100%"
            aria-label={`当前 ${pct}%，点击复位`}
            onClick={resetView}
          >
            {pct}%
          </button>
          <button
            type="button"
            aria-label="放大"
            title="放大"
            disabled={zoom >= 3.999}
            onClick={() => zoomTo(modelRef.current!.view.zoom * ZOOM_BUTTON_FACTOR)}
          >
            ＋
          </button>
        </div>
      )}

      {m.pageManagerOpen && (
        <PageManager
          pages={m.pages}
          currentIndex={m.index}
          appending={m.busy !== null}
          onClose={closePageManager}
          onJump={(index) => void jump(index)}
          onAddBlank={addBlankPage}
          onDeleteCurrent={deleteCurrentPage}
          onAppend={(files) => void append(files)}
          thumbnails={thumbnails}
          onMove={movePage}
        />
      )}

      {exportOpen && (
        <ExportDialog book={m.book} pages={m.pages} currentIndex={m.index} save={saveDownload} onClose={() => setExportOpen(false)} />
      )}

      {status && (
        <div className="rd-busy" role="status">
          {m.busy && <span className="rd-busy-dot" aria-hidden="true" />}
          {status}
        </div>
      )}
    </div>
  );
}
