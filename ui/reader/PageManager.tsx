import { memo, useCallback, useEffect, useRef, useState, type ChangeEvent, type KeyboardEvent, type PointerEvent as ReactPointerEvent } from "react";
import { Dialog, DialogTitle } from "../common";
import type { Page } from "../store";
import { DRAG_START_DISTANCE, TOUCH_DRAG_DELAY, dropIndex } from "./reorder";
import type { ThumbnailCache } from "./thumbnails";
import "./pageManager.css";

export const APPEND_ACCEPT = ".pdf,application/pdf,image/*";

/** Said before a second PDF goes into a book: the NAS library holds one PDF per book. */
export const SECOND_PDF_WARNING =
  "这本书追加后会带两个 PDF 源，就不能再同步到 NAS 了（NAS 上一本书只能带一个 PDF）。要同步，先把 PDF 合并成一个文件再导入。";

const isPdf = (file: File) => file.type === "application/pdf" || /\.pdf$/i.test(file.name);

export interface PageManagerProps {
  pages: readonly Page[];
  currentIndex: number;
  appending: boolean;
  onClose: () => void;
  onJump: (index: number) => void;
  onAddBlank: () => void;
  onDeleteCurrent: () => void;
  onAppend: (files: File[]) => void;
  /** Pictures of the pages; without it the cards stay schematic. */
  thumbnails?: ThumbnailCache;
  /** Moves a page to another position (drag in the strip, or Alt+←/→ on a focused card). */
  onMove?: (from: number, to: number) => void;
}

/** Distance between two cards' left edges: the card and the strip's gap. */
const ITEM_PITCH = 92 + 18;

interface Drag {
  from: number;
  to: number;
  dx: number;
}

type NearWatcher = (element: Element, onChange: (near: boolean) => void) => () => void;

/** One observer for the whole strip; each card hears only about itself. */
function useNearWatcher(strip: React.RefObject<HTMLDivElement | null>): NearWatcher {
  const listeners = useRef(new Map<Element, (near: boolean) => void>());
  const observer = useRef<IntersectionObserver | null>(null);
  useEffect(() => {
    if (typeof IntersectionObserver === "undefined") return;
    const watched = listeners.current;
    const io = new IntersectionObserver(
      (entries) => {
        for (const entry of entries) watched.get(entry.target)?.(entry.isIntersecting);
      },
      // Draw a few cards beyond each edge so a slow scroll shows pictures at once.
      { root: strip.current, rootMargin: "0px 330px" },
    );
    observer.current = io;
    for (const element of watched.keys()) io.observe(element);
    return () => {
      io.disconnect();
      observer.current = null;
    };
  }, [strip]);
  return useCallback((element, onChange) => {
    listeners.current.set(element, onChange);
    observer.current?.observe(element);
    return () => {
      listeners.current.delete(element);
      observer.current?.unobserve(element);
    };
  }, []);
}

interface ThumbProps {
  page: Page;
  thumbnails?: ThumbnailCache;
  watchNear: NearWatcher;
}

function Thumb({ page, thumbnails, watchNear }: ThumbProps) {
  const box = useRef<HTMLSpanElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [near, setNear] = useState(false);
  const [drawn, setDrawn] = useState(false);

  useEffect(() => {
    if (!thumbnails || !box.current) return;
    return watchNear(box.current, setNear);
  }, [thumbnails, watchNear]);

  // Asked each time the card comes near the view or its page changes; the
  // cache redraws only when the page's source or ink changed since.
  const cache = thumbnails && near ? thumbnails : null;
  useEffect(() => {
    if (!cache) {
      setDrawn(false);
      return;
    }
    let live = true;
    cache.picture(page).then(
      (picture) => {
        const target = canvasRef.current;
        if (!live || !picture || !target) return;
        target.width = picture.width;
        target.height = picture.height;
        target.getContext("2d")?.drawImage(picture, 0, 0);
        setDrawn(true);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [cache, page]);

  return (
    <span ref={box} className={`pm-thumb kind-${page.kind}${drawn ? " has-picture" : ""}`} aria-hidden="true">
      <i />
      <i />
      <i />
      <i />
      {thumbnails && near && <canvas ref={canvasRef} className="pm-picture" />}
    </span>
  );
}

interface ItemProps {
  page: Page;
  index: number;
  current: boolean;
  shift: number;
  dragging: boolean;
  thumbnails?: ThumbnailCache;
  watchNear: NearWatcher;
  onClick: (index: number) => void;
  onPointerDown?: (index: number, event: ReactPointerEvent<HTMLButtonElement>) => void;
  onKeyDown?: (index: number, event: KeyboardEvent<HTMLButtonElement>) => void;
}

const PageItem = memo(function PageItem(props: ItemProps) {
  const { page, index, current, shift, dragging } = props;
  return (
    <button
      type="button"
      data-page-id={page.id}
      className={`pm-item${current ? " is-on" : ""}${dragging ? " is-dragging" : ""}`}
      aria-current={current ? "page" : undefined}
      style={shift ? { transform: `translateX(${shift}px)` } : undefined}
      onClick={() => props.onClick(index)}
      onPointerDown={props.onPointerDown && ((event) => props.onPointerDown!(index, event))}
      onKeyDown={props.onKeyDown && ((event) => props.onKeyDown!(index, event))}
    >
      <Thumb page={page} thumbnails={props.thumbnails} watchNear={props.watchNear} />
      <span className="pm-label">第 {index + 1} 页</span>
    </button>
  );
});

/** How far the card at `index` moves aside while another is dragged. */
function shiftOf(drag: Drag | null, index: number): number {
  if (!drag) return 0;
  if (index === drag.from) return drag.dx;
  if (drag.from < drag.to && index > drag.from && index <= drag.to) return -ITEM_PITCH;
  if (drag.from > drag.to && index >= drag.to && index < drag.from) return ITEM_PITCH;
  return 0;
}

/** The bottom sheet listing the book's pages, with the page operations. */
export function PageManager(props: PageManagerProps) {
  const { pages, currentIndex, appending, onMove, onJump } = props;
  const stripRef = useRef<HTMLDivElement>(null);
  const fileRef = useRef<HTMLInputElement>(null);
  const pageNumber = currentIndex + 1;
  const watchNear = useNearWatcher(stripRef);
  const [drag, setDrag] = useState<Drag | null>(null);
  const dragRef = useRef<Drag | null>(null);
  const swallowClick = useRef(false);
  const focusAfterMove = useRef<string | null>(null);

  useEffect(() => {
    const strip = stripRef.current;
    const item = strip?.children[currentIndex] as HTMLElement | undefined;
    if (!strip || !item) return;
    // Centre the current item in the strip; the page itself scrolls only as far as needed.
    item.scrollIntoView({ inline: "center", block: "nearest", behavior: "auto" });
  }, [currentIndex, pages.length]);

  // A moved card keeps the keyboard focus at its new place.
  useEffect(() => {
    const id = focusAfterMove.current;
    if (!id) return;
    focusAfterMove.current = null;
    stripRef.current?.querySelector<HTMLElement>(`[data-page-id="${CSS.escape(id)}"]`)?.focus();
  }, [pages]);

  // While a touch drags a card, the strip must not scroll under it.
  useEffect(() => {
    const strip = stripRef.current;
    if (!strip) return;
    const hold = (event: TouchEvent) => {
      if (dragRef.current) event.preventDefault();
    };
    // A mouse wheel turns only vertically; on this horizontal strip it scrolls sideways.
    const wheel = (event: WheelEvent) => {
      if (event.ctrlKey || Math.abs(event.deltaY) <= Math.abs(event.deltaX)) return;
      const lines = event.deltaMode === WheelEvent.DOM_DELTA_LINE ? 40 : event.deltaMode === WheelEvent.DOM_DELTA_PAGE ? strip.clientWidth : 1;
      event.preventDefault();
      strip.scrollLeft += event.deltaY * lines;
    };
    strip.addEventListener("touchmove", hold, { passive: false });
    strip.addEventListener("wheel", wheel, { passive: false });
    return () => {
      strip.removeEventListener("touchmove", hold);
      strip.removeEventListener("wheel", wheel);
    };
  }, []);

  const setDragState = (next: Drag | null) => {
    dragRef.current = next;
    setDrag(next);
  };

  const onPointerDown = useCallback(
    (index: number, event: ReactPointerEvent<HTMLButtonElement>) => {
      if (!onMove || event.button !== 0) return;
      const item = event.currentTarget;
      const pointerId = event.pointerId;
      const startX = event.clientX;
      const startY = event.clientY;
      const touch = event.pointerType === "touch";
      let armed = !touch;
      let dragging = false;
      let centres: number[] = [];
      const timer = touch ? window.setTimeout(() => (armed = true), TOUCH_DRAG_DELAY) : 0;

      const begin = () => {
        dragging = true;
        const strip = stripRef.current!;
        centres = Array.from(strip.children, (child) => {
          const r = (child as HTMLElement).getBoundingClientRect();
          return r.left + r.width / 2;
        });
        try {
          item.setPointerCapture(pointerId);
        } catch {
          // The pointer may already be gone.
        }
        setDragState({ from: index, to: index, dx: 0 });
      };
      const move = (e: PointerEvent) => {
        if (e.pointerId !== pointerId) return;
        const dx = e.clientX - startX;
        const dy = e.clientY - startY;
        if (!dragging) {
          if (!armed) {
            // A touch that moves before the delay is a scroll of the strip.
            if (Math.hypot(dx, dy) > 10) end();
            return;
          }
          if (Math.hypot(dx, dy) < DRAG_START_DISTANCE) return;
          begin();
        }
        const to = dropIndex(centres, index, centres[index] + dx);
        setDragState({ from: index, to, dx });
      };
      const up = (e: PointerEvent) => {
        if (e.pointerId !== pointerId) return;
        const finished = dragRef.current;
        end();
        if (dragging && finished) {
          swallowClick.current = true;
          // The click that follows a drag lands on the card: ignore it, once.
          window.setTimeout(() => (swallowClick.current = false), 0);
          if (finished.to !== finished.from) {
            focusAfterMove.current = pages[finished.from]?.id ?? null;
            onMove(finished.from, finished.to);
          }
        }
      };
      const cancel = (e: PointerEvent) => {
        if (e.pointerId === pointerId) end();
      };
      function end() {
        window.clearTimeout(timer);
        window.removeEventListener("pointermove", move);
        window.removeEventListener("pointerup", up);
        window.removeEventListener("pointercancel", cancel);
        if (dragRef.current) setDragState(null);
      }
      window.addEventListener("pointermove", move);
      window.addEventListener("pointerup", up);
      window.addEventListener("pointercancel", cancel);
    },
    [onMove, pages],
  );

  const onKeyDown = useCallback(
    (index: number, event: KeyboardEvent<HTMLButtonElement>) => {
      if (!onMove || !event.altKey || (event.key !== "ArrowLeft" && event.key !== "ArrowRight")) return;
      event.preventDefault();
      // The reader turns pages on arrows; this one belongs to the card.
      event.stopPropagation();
      const to = index + (event.key === "ArrowLeft" ? -1 : 1);
      if (to < 0 || to >= pages.length) return;
      focusAfterMove.current = pages[index].id;
      onMove(index, to);
    },
    [onMove, pages],
  );

  const onItemClick = useCallback(
    (index: number) => {
      if (swallowClick.current) return;
      onJump(index);
    },
    [onJump],
  );

  // Files that would give the book a second PDF wait for the user's word.
  const [secondPdf, setSecondPdf] = useState<File[] | null>(null);
  const chosen = (event: ChangeEvent<HTMLInputElement>) => {
    const files = Array.from(event.target.files ?? []);
    // Reset at once, so choosing the same files again later fires a change.
    event.target.value = "";
    if (files.length === 0) return;
    const pdfs = files.filter(isPdf).length;
    if (pdfs > 1 || (pdfs === 1 && pages.some((p) => p.kind === "pdf"))) setSecondPdf(files);
    else props.onAppend(files);
  };

  return (
    <Dialog className="pm" scrimClassName="pm-scrim" label="页面管理" onClose={props.onClose}>
        <div className="pm-handle" aria-hidden="true" />
        <div className="pm-head">
          <DialogTitle>页面</DialogTitle>
          <span className="pm-count">
            共 {pages.length} 页 · 当前第 {pageNumber} 页
          </span>
          <button type="button" className="icon-btn pm-close" aria-label="关闭" onClick={props.onClose}>
            ✕
          </button>
        </div>
        <div className={`pm-strip${drag ? " is-reordering" : ""}`} ref={stripRef}>
          {pages.map((page, index) => (
            <PageItem
              key={page.id}
              page={page}
              index={index}
              current={index === currentIndex}
              shift={shiftOf(drag, index)}
              dragging={drag?.from === index}
              thumbnails={props.thumbnails}
              watchNear={watchNear}
              onClick={onItemClick}
              onPointerDown={onMove ? onPointerDown : undefined}
              onKeyDown={onMove ? onKeyDown : undefined}
            />
          ))}
        </div>
        <div className="pm-foot">
          <button type="button" className="pm-del" disabled={pages.length <= 1} onClick={props.onDeleteCurrent}>
            删除当前页
          </button>
          <button type="button" className="pm-add" disabled={appending} onClick={props.onAddBlank}>
            ＋ 空白页
          </button>
          <button type="button" className="pm-append" disabled={appending} onClick={() => fileRef.current?.click()}>
            {appending ? "续加中…" : "续加内容"}
          </button>
          <input ref={fileRef} type="file" multiple accept={APPEND_ACCEPT} hidden onChange={chosen} />
        </div>
        {secondPdf !== null && (
          <div className="pm-warn" role="alert">
            <span>{SECOND_PDF_WARNING}</span>
            <button
              type="button"
              className="btn-ghost pm-warn-go"
              onClick={() => {
                props.onAppend(secondPdf);
                setSecondPdf(null);
              }}
            >
              仍然追加
            </button>
            <button type="button" className="btn-ghost pm-warn-cancel" onClick={() => setSecondPdf(null)}>
              不追加
            </button>
          </div>
        )}
        <div className="pm-hint">续加内容插在第 {pageNumber} 页之后 · 删除当前页会一并移除该页手写标注</div>
    </Dialog>
  );
}
