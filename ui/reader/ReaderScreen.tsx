import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type CSSProperties, type RefObject } from "react";
import { downloadFile, modalOpen } from "../common";
import { listStrokes, type Stroke } from "../store";
import type { SelectionTransform } from "../ink";
import { InkToolbar } from "../ink/toolbar";
import { keyAction, keyFocusOf, keyPreventsDefault } from "./keys";
import { layoutSpread, needsRecentre, pageChip, spreadSize, zoomStep, type Point } from "./layout";
import { cachedAssetLoader } from "./assets";
import { PageManager } from "./PageManager";
import { ThumbnailCache } from "./thumbnails";
import { ExportDialog } from "../export";
import { PageView } from "./PageView";
import { PagePictures } from "./pictures";
import { useDrawAhead } from "./drawAhead";
import { CONTENTS_TEXT, ContentsPanel } from "./ContentsPanel";
import { LinkConfirm } from "./LinkConfirm";
import { useContents, useLinkFollower } from "./useNavigation";
import { SEARCH_TEXT, SearchBar } from "./SearchBar";
import { useSearch } from "./useSearch";
import { useTextCopy } from "./useTextCopy";
import { visibleIndices } from "./layout";
import { ReaderSession } from "./session";
import { SPREAD_TEXT, UNDO_DELETE_TEXT, zoomPercent } from "./texts";
import { useStageInput } from "./useStageInput";
import { UNZOOMED_AT, ZOOM_BUTTON_FACTOR, isZoomed, wheelZoomFactor } from "./zoom";
import "./reader.css";

export { NOTICE_MS } from "./session";
export const OPENING_TEXT = "正在打开…";
export const SELECT_TEXT = "选择文字";

export interface ReaderScreenProps {
  bookId: string;
  /** The page order to open at; clamped to the book's pages. */
  pageOrder: number;
  onLeave: () => void;
  /** Draw the neighbouring spreads before they are turned to (on unless a benchmark compares). */
  drawAhead?: boolean;
  /** The cache of page pictures; the reader makes its own unless a test watches one. */
  pictures?: PagePictures;
}

/** The session of the book shown: opened on mount, closed on unmount; every change re-renders. */
function useReaderSession(bookId: string, pageOrder: number): ReaderSession {
  const [session] = useState(() => new ReaderSession(bookId, pageOrder));
  useEffect(() => {
    void session.open();
    return () => session.close();
  }, [session]);
  useSyncExternalStore(session.subscribe, () => session.version);
  return session;
}

/** Keeps the session's stage size that of the reading area. */
function useStageSize(session: ReaderSession, stage: RefObject<HTMLElement | null>, mounted: boolean): void {
  useLayoutEffect(() => {
    const element = stage.current;
    if (!element) return;
    const measure = () => session.setStage({ width: element.clientWidth, height: element.clientHeight });
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [session, stage, mounted]);
}

/** The reader's keys, on the window while it is open. */
function useReaderKeys(session: ReaderSession, onLeave: () => void): void {
  const leave = useRef(onLeave);
  leave.current = onLeave;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      // A dialog over the reader keeps its keys: no page turns or undo behind it.
      if (modalOpen()) return;
      const action = keyAction(event, keyFocusOf(event.target), session.selection.current !== null);
      if (!action) return;
      // A popover or the colour picker that took this Escape keeps the reader open and the selection.
      if (event.key === "Escape" && event.defaultPrevented) return;
      if (keyPreventsDefault(action)) event.preventDefault();
      if (action.kind === "leave") leave.current();
      else session.applyKey(action);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [session]);
}

/** One commit callback per page, the same across renders, so the page views need not re-render. */
function useCommitCallbacks(session: ReaderSession): (pageId: string) => (added: Stroke[], removedIds: string[]) => void {
  return useMemo(() => {
    const callbacks = new Map<string, (added: Stroke[], removedIds: string[]) => void>();
    return (pageId: string) => {
      let commit = callbacks.get(pageId);
      if (!commit) {
        commit = (added, removedIds) => session.commitInk(pageId, added, removedIds);
        callbacks.set(pageId, commit);
      }
      return commit;
    };
  }, [session]);
}

/** Per page, the same selection callbacks across renders. */
function useSelectionCallbacks(session: ReaderSession) {
  return useMemo(() => {
    const select = new Map<string, (ids: string[]) => void>();
    return {
      select: (pageId: string) => {
        let f = select.get(pageId);
        if (!f) {
          f = (ids) => session.selection.select(pageId, ids);
          select.set(pageId, f);
        }
        return f;
      },
      transform: (t: SelectionTransform) => session.transformSelection(t),
      actions: (
        <>
          <button type="button" onClick={() => session.applySelectionOp("copy")}>
            复制
          </button>
          <button type="button" onClick={() => session.applySelectionOp("cut")}>
            剪切
          </button>
          <button type="button" onClick={() => session.applySelectionOp("delete")}>
            删除
          </button>
        </>
      ),
    };
  }, [session]);
}

/**
 * Keeps where the pointer last was over the reading area, so a paste from the
 * keyboard lands under it; a press anywhere in the area but on the selected
 * page's ink ends the selection, as a press outside it on that page does.
 */
function useSelectionPointer(session: ReaderSession, stage: RefObject<HTMLElement | null>, mounted: boolean): void {
  useEffect(() => {
    const element = stage.current;
    if (!element) return;
    let last: Point | null = null;
    const move = (e: PointerEvent) => {
      last = { x: e.clientX, y: e.clientY };
    };
    const leave = () => {
      last = null;
    };
    const down = (e: PointerEvent) => {
      const selected = session.selection.current;
      if (!selected || !(e.target instanceof Element)) return;
      const ink = e.target.closest(".ink-live, .ink-selbar");
      const onPage = ink?.closest<HTMLElement>(".pg")?.dataset.pageId;
      if (onPage !== selected.pageId) session.selection.clear();
    };
    element.addEventListener("pointermove", move, { capture: true, passive: true });
    element.addEventListener("pointerleave", leave);
    element.addEventListener("pointerdown", down, { capture: true });
    // The toolbar, its popovers and the picker lie outside the area: any release ends a restyle's step.
    const up = () => session.selection.endRestyle();
    window.addEventListener("pointerup", up, { capture: true });
    window.addEventListener("keyup", up, { capture: true });
    const fallback = session.pasteTarget;
    session.pasteTarget = () => {
      const at = last;
      if (at) {
        for (const pg of element.querySelectorAll<HTMLElement>(".pg")) {
          const r = pg.getBoundingClientRect();
          const pageId = pg.dataset.pageId;
          if (pageId && r.width > 0 && at.x >= r.left && at.x <= r.right && at.y >= r.top && at.y <= r.bottom) {
            return { pageId, at: { x: (at.x - r.left) / r.width, y: (at.y - r.top) / r.width } };
          }
        }
      }
      return fallback();
    };
    return () => {
      element.removeEventListener("pointermove", move, { capture: true });
      element.removeEventListener("pointerleave", leave);
      element.removeEventListener("pointerdown", down, { capture: true });
      window.removeEventListener("pointerup", up, { capture: true });
      window.removeEventListener("keyup", up, { capture: true });
      session.pasteTarget = fallback;
    };
  }, [session, stage, mounted]);
}

function stageCentre(stage: RefObject<HTMLElement | null>): Point | undefined {
  const rect = stage.current?.getBoundingClientRect();
  return rect ? { x: rect.left + rect.width / 2, y: rect.top + rect.height / 2 } : undefined;
}

export function ReaderScreen({ bookId, pageOrder, onLeave, drawAhead = true, pictures: givenPictures }: ReaderScreenProps) {
  const m = useReaderSession(bookId, pageOrder);
  const ink = m.ink;
  const loadAsset = useMemo(() => cachedAssetLoader(), []);
  const pictures = useMemo(() => givenPictures ?? new PagePictures(drawAhead ? undefined : 0), [givenPictures, drawAhead]);
  useDrawAhead(pictures, m.pages, m.index, m.stage, loadAsset, drawAhead, m.wide);
  const contents = useContents(m.pages, loadAsset);
  const [contentsOpen, setContentsOpen] = useState(false);
  const links = useLinkFollower(m.pages, loadAsset, {
    goToPage: (index) => m.goToPage(index),
    showNotice: (text) => m.showNotice(text),
  });
  const followLink = links.follow;
  const search = useSearch(m.pages, m.index, visibleIndices(m.index, m.pages.length, m.wide), loadAsset, (index) => m.goToPage(index));
  const [selecting, setSelecting] = useState(false);
  const textCopy = useTextCopy(selecting);
  const hasPdf = contents.length > 0 || m.pages.some((p) => p.kind === "pdf");
  // The reader's lists where it has them: they hold edits not yet stored.
  const heldStrokes = useCallback(
    (pageId: string): Promise<readonly Stroke[]> => (ink.hasPage(pageId) ? Promise.resolve(ink.strokesOf(pageId)) : listStrokes(pageId)),
    [ink],
  );
  const thumbnails = useMemo(
    () => new ThumbnailCache(loadAsset, (pageId) => (ink.hasPage(pageId) ? ink.strokesOf(pageId) : null), listStrokes),
    [loadAsset, ink],
  );
  const [exportOpen, setExportOpen] = useState(false);
  const stageRef = useRef<HTMLDivElement>(null);
  const commitFor = useCommitCallbacks(m);
  const selectionCallbacks = useSelectionCallbacks(m);
  useSelectionPointer(m, stageRef, m.book !== null);
  useStageSize(m, stageRef, m.book !== null);
  useReaderKeys(m, onLeave);

  const { handlers: stageHandlers, recognizer } = useStageInput({
    stage: stageRef,
    context: () => ({ zoom: m.view.zoom, pan: m.view.pan, pannable: m.pannable, editMode: m.editMode }),
    apply: (effects) => m.applyGestures(effects),
    wheel: (event) => {
      if (!event.ctrlKey && !m.hand) return false;
      m.zoomTo(m.view.zoom * wheelZoomFactor(event.deltaY), { x: event.clientX, y: event.clientY }, stageCentre(stageRef));
      return true;
    },
  });

  const setEditMode = (on: boolean) => {
    recognizer.clear();
    m.setEditMode(on);
  };
  const closePageManager = () => m.setPageManagerOpen(false);
  // Stable, so the page manager's cards do not all redraw with every session change.
  const jumpTo = useCallback((index: number) => void m.jump(index), [m]);
  const movePage = useCallback((from: number, to: number) => m.movePage(from, to), [m]);
  const openPageManager = () => m.setPageManagerOpen(true);
  const resetView = () => m.resetView();
  const recentre = () => m.recentre();
  const zoomTo = (target: number) => m.zoomTo(target);
  const wide = m.wide;
  const visiblePages = m.visiblePages;

  if (!m.book) {
    return (
      <div className={`rd ${m.editMode ? "is-editing" : "is-reading"}`}>
        <div className="rd-opening">{OPENING_TEXT}</div>
      </div>
    );
  }

  const hand = m.hand;
  const { zoom, pan } = m.view;
  const sizes = layoutSpread(m.pages, m.index, m.stage, wide);
  const spread = spreadSize(sizes);
  const step = zoomStep(zoom);
  const showRecentre = sizes.length > 0 && needsRecentre(pan, spread, zoom);
  const showZoomBar = hand || isZoomed(zoom);
  const pct = zoomPercent(zoom);
  const spreadStyle: CSSProperties = {
    transform: `translate(${pan.x}px, ${pan.y}px) scale(${zoom})`,
  };
  const status = m.status;
  const selected = m.selection.current;

  return (
    <div className={`rd ${m.editMode ? "is-editing" : "is-reading"}${hand ? " is-hand" : ""}`}>
      <header className="rd-top">
        <button type="button" className="icon-btn rd-back" aria-label="返回书架" title="返回书架" onClick={onLeave}>
          ←
        </button>
        <div className="rd-title">{m.book.title}</div>
        <div className="rd-page-chip">{pageChip(m.index, m.pages.length, wide)}</div>
        {contents.length > 0 && (
          <button
            type="button"
            className="rd-contents"
            aria-expanded={contentsOpen}
            onClick={() => setContentsOpen(!contentsOpen)}
          >
            {CONTENTS_TEXT}
          </button>
        )}
        {hasPdf && (
          <>
            <button type="button" className="rd-search-open" onClick={search.show}>
              {SEARCH_TEXT}
            </button>
            <button type="button" className="rd-select" aria-pressed={selecting} onClick={() => setSelecting(!selecting)}>
              {SELECT_TEXT}
            </button>
            {selecting && (
              <button type="button" className="rd-copy" disabled={!textCopy.hasSelection} onClick={textCopy.copy}>
                复制
              </button>
            )}
          </>
        )}
        <button
          type="button"
          className="rd-spread-choice"
          aria-pressed={wide}
          title={wide ? "改为一次看一页" : "改为两页并排"}
          onClick={() => m.toggleSpread()}
        >
          {SPREAD_TEXT}
        </button>
        <button type="button" className="rd-export" onClick={() => setExportOpen(true)}>
          导出 PDF
        </button>
        <button type="button" className="rd-pages" onClick={openPageManager}>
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
              editable={m.editMode && !hand && !selecting}
              onCommit={commitFor(visiblePages[slot]!.id)}
              loadAsset={loadAsset}
              pen={m.pen}
              pictures={pictures}
              onLink={followLink}
              text={selecting || search.open ? { selectable: selecting, marks: search.marksOf(m.index + slot) } : undefined}
              selected={selected?.pageId === visiblePages[slot]!.id ? selected.idSet : undefined}
              onSelect={selectionCallbacks.select(visiblePages[slot]!.id)}
              onTransformSelection={selectionCallbacks.transform}
              selectionActions={selectionCallbacks.actions}
            />
          ))}
        </div>
      </div>

      <InkToolbar
        setting={m.setting}
        onSettingChange={(setting) => m.setSetting(setting)}
        editable={m.editMode}
        canUndo={ink.canUndo}
        canRedo={ink.canRedo}
        onUndo={() => m.selection.undo()}
        onRedo={() => m.selection.redo()}
        onOpenPages={openPageManager}
        onToggleEdit={() => setEditMode(!m.editMode)}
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
            onClick={() => zoomTo(m.view.zoom / ZOOM_BUTTON_FACTOR)}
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
            onClick={() => zoomTo(m.view.zoom * ZOOM_BUTTON_FACTOR)}
          >
            ＋
          </button>
        </div>
      )}

      {search.open && (
        <SearchBar state={search.state} onQuery={search.query} onStep={search.step} onClose={search.close} focusToken={search.focusToken} />
      )}

      {contentsOpen && contents.length > 0 && (
        <ContentsPanel
          contents={contents}
          onGo={(assetId, entry) => void followLink(assetId, entry.target)}
          onClose={() => setContentsOpen(false)}
        />
      )}

      {links.pendingUrl && <LinkConfirm url={links.pendingUrl} onClose={links.dismiss} onFailure={(text) => m.showNotice(text)} />}

      {m.pageManagerOpen && (
        <PageManager
          pages={m.pages}
          currentIndex={m.index}
          appending={m.busy !== null}
          onClose={closePageManager}
          onJump={jumpTo}
          onAddBlank={() => m.addBlankPage()}
          onDeleteCurrent={() => m.deleteCurrentPage()}
          onAppend={(files) => void m.append(files)}
          thumbnails={thumbnails}
          onMove={movePage}
        />
      )}

      {exportOpen && (
        <ExportDialog
          book={m.book}
          pages={m.pages}
          currentIndex={m.index}
          save={downloadFile}
          strokesOf={heldStrokes}
          onClose={() => setExportOpen(false)}
        />
      )}

      {status && (
        <div className={`rd-busy${!m.busy && !m.notice ? " is-alert" : ""}`} role="status">
          {m.busy && <span className="rd-busy-dot" aria-hidden="true" />}
          {status}
          {!m.busy && m.canUndoDeletion && (
            <>
              <span aria-hidden="true">·</span>
              <button type="button" className="rd-undo" onClick={() => m.undoPageDeletion()}>
                {UNDO_DELETE_TEXT}
              </button>
            </>
          )}
        </div>
      )}
    </div>
  );
}
