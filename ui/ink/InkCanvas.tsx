import { useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { flushSync } from "react-dom";
import type { Stroke } from "../store";
import { cursorLook } from "./cursor";
import {
  clearEdges,
  clearCanvas,
  drawingResolution,
  paintStrokeBounded,
  paintStrokes,
  sizeCanvas,
} from "./paint";
import { PAGE_SCALE, type Edges } from "./geometry";
import { corners, padEdges, selectionEdges, transformEdges, type SelectionTransform, type Vec2 } from "./lasso";
import { StrokeLayer } from "./layer";
import type { PenPresence } from "./pen";
import { InkPipeline, type InkPipelineHost } from "./pipeline";
import type { InkSetting } from "./setting";
import "./InkCanvas.css";

export interface InkCanvasProps {
  /** The page the strokes belong to; new strokes carry it. */
  pageId: string;
  /** The page's size in CSS pixels at zoom 1. */
  width: number;
  height: number;
  /** The page's strokes, oldest first. Give a new list for every change. */
  strokes: readonly Stroke[];
  setting: InkSetting;
  /** When false, pointer input passes through and any gesture is dropped. */
  interactive?: boolean;
  /** The reader's zoom rounded to halves, 1 … 4. */
  zoomStep?: number;
  /** One finished gesture: strokes added, or stroke ids removed. */
  onCommit: (added: Stroke[], removedIds: string[]) => void;
  /** Palm rejection shared by the canvases of one reader; without it the canvas keeps its own. */
  pen?: PenPresence;
  /** Ids of the selected strokes of this page; give a new set for every change. */
  selected?: ReadonlySet<string>;
  /** The lasso or a tap picked these strokes; none ends the selection. */
  onSelect?: (ids: string[]) => void;
  /** The selection was dragged or scaled by the transform and released. */
  onTransformSelection?: (t: SelectionTransform) => void;
  /** Buttons shown beside the selection box. */
  selectionActions?: ReactNode;
}

/**
 * After a change of the drawing resolution alone the layers keep their
 * bitmaps, scaled, for this long before they are drawn again, as the page
 * backgrounds do, so that a pinch does not repaint all ink on every step.
 */
export const REDRAW_DELAY_MS = 140;

function useDevicePixelRatio(): number {
  const [ratio, setRatio] = useState(() => window.devicePixelRatio || 1);
  useEffect(() => {
    let query: MediaQueryList | null = null;
    const listen = () => {
      query?.removeEventListener("change", update);
      query = window.matchMedia(`(resolution: ${window.devicePixelRatio || 1}dppx)`);
      query.addEventListener("change", update);
    };
    function update() {
      setRatio(window.devicePixelRatio || 1);
      listen();
    }
    listen();
    return () => query?.removeEventListener("change", update);
  }, []);
  return ratio;
}

const noHidden: ReadonlySet<string> = new Set();

/** The on-screen form of a selection transform for a layer laid out in CSS pixels from the page's corner. */
function cssMatrix(t: SelectionTransform, pageWidth: number): string {
  const ex = (t.originX * (1 - t.scaleX) + t.dx) * pageWidth;
  const ey = (t.originY * (1 - t.scaleY) + t.dy) * pageWidth;
  return `matrix(${t.scaleX}, 0, 0, ${t.scaleY}, ${ex}, ${ey})`;
}

function placeBox(el: HTMLElement, e: Edges, pageWidth: number): void {
  el.style.left = `${e.left * pageWidth}px`;
  el.style.top = `${e.top * pageWidth}px`;
  el.style.width = `${(e.right - e.left) * pageWidth}px`;
  el.style.height = `${(e.bottom - e.top) * pageWidth}px`;
}

/**
 * The drawing surface over one page: committed strokes on the base layer, the
 * stroke in progress on the live layer, and a cursor marker showing the tool.
 */
export function InkCanvas(props: InkCanvasProps) {
  const { width, height, strokes, setting, interactive = true, zoomStep = 1 } = props;
  const ratio = useDevicePixelRatio();
  const resolution = drawingResolution(zoomStep, ratio);

  const baseRef = useRef<HTMLCanvasElement>(null);
  const liveRef = useRef<HTMLCanvasElement>(null);
  const cursorRef = useRef<HTMLDivElement>(null);
  const selRef = useRef<HTMLCanvasElement>(null);
  const boxRef = useRef<HTMLDivElement>(null);
  const selected = props.selected && props.selected.size > 0 ? props.selected : noHidden;
  // The selected strokes stay on the base layer until they are grabbed: a
  // selection that is only recoloured, copied or deleted costs no repaint of
  // the page beneath them. Once lifted they stay on their own layer until the
  // selection ends or a lasso makes a new one.
  const [liftedState, setLifted] = useState(false);
  const lifted = liftedState && selected.size > 0;
  if (liftedState && selected.size === 0) setLifted(false);
  const selectedStrokes = useMemo(
    () => (selected.size > 0 ? strokes.filter((s) => selected.has(s.id)) : []),
    [strokes, selected],
  );
  const liftedIds = lifted ? selected : noHidden;
  const selectionBox = useMemo(() => {
    const e = selectionEdges(selectedStrokes);
    return e && padEdges(e);
  }, [selectedStrokes]);
  const selection = useRef({ strokes: selectedStrokes, box: selectionBox, lifted });
  selection.current = { strokes: selectedStrokes, box: selectionBox, lifted };
  const latest = useRef({ props, interactive, resolution });
  latest.current = { props, interactive, resolution };
  const hidden = useRef<ReadonlySet<string>>(noHidden);
  // The page shown and where its commits go; a gesture finished by a page turn still reaches the old page.
  const shown = useRef({ pageId: props.pageId, onCommit: props.onCommit });
  const baseFrame = useRef<number | null>(null);
  // The resolution both layers are drawn at, behind the wanted one while a redraw waits.
  const applied = useRef(resolution);
  const redrawTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const painted = useRef<{ strokes: readonly Stroke[]; width: number; height: number } | null>(null);
  const liveCtx = useRef<CanvasRenderingContext2D | null | undefined>(undefined);
  // Remembers what the base layer shows, so a change repaints only the strokes it touches.
  const [baseLayer] = useState(() => new StrokeLayer());

  const paintBaseNow = () => {
    const canvas = baseRef.current;
    if (!canvas) return;
    const { props: p } = latest.current;
    const set = hidden.current;
    const picked = selection.current.lifted && p.selected ? p.selected : noHidden;
    // The selection lies on a layer of its own, so a drag moves that layer alone.
    const list = set.size > 0 || picked.size > 0 ? p.strokes.filter((s) => !set.has(s.id) && !picked.has(s.id)) : p.strokes;
    baseLayer.paint(canvas, list, p.width, p.height, applied.current);
  };

  const paintSelectionNow = () => {
    const canvas = selRef.current;
    if (!canvas) return;
    const { props: p } = latest.current;
    canvas.style.transform = "";
    if (!selection.current.lifted || selection.current.strokes.length === 0) {
      // No selection: no page-sized bitmap kept for it.
      canvas.width = 1;
      canvas.height = 1;
    } else {
      paintStrokes(canvas, selection.current.strokes, p.width, p.height, applied.current);
    }
    const box = boxRef.current;
    if (box && selection.current.box) placeBox(box, selection.current.box, p.width);
    box?.classList.remove("is-moving");
  };

  const liveContext = () => {
    if (liveCtx.current === undefined) {
      // A latency hint: where the web view offers it, the live layer skips the compositor's sync.
      liveCtx.current = liveRef.current?.getContext("2d", { desynchronized: true }) ?? null;
    }
    return liveCtx.current;
  };

  // Only the stroke in progress is ever on the live layer, so clearing the box it
  // was painted in clears the layer, without touching every pixel of a large canvas.
  const liveInk = useRef<Edges | null>(null);
  const paintLive = (stroke: Stroke | null) => {
    const ctx = liveContext();
    if (!ctx) return;
    const { props: p } = latest.current;
    if (liveInk.current) clearEdges(ctx, liveInk.current);
    liveInk.current = stroke && stroke.points.length > 0 ? paintStrokeBounded(ctx, stroke, p.width / PAGE_SCALE) : null;
  };

  const paintLasso = (path: readonly Vec2[] | null) => {
    const ctx = liveContext();
    if (!ctx) return;
    const { props: p } = latest.current;
    clearCanvas(ctx, applied.current);
    liveInk.current = null;
    if (!path || path.length < 2) return;
    const w = p.width;
    ctx.save();
    ctx.beginPath();
    ctx.moveTo(path[0]!.x * w, path[0]!.y * w);
    for (let i = 1; i < path.length; i++) ctx.lineTo(path[i]!.x * w, path[i]!.y * w);
    ctx.closePath();
    ctx.fillStyle = "rgba(31, 58, 95, 0.06)";
    ctx.fill();
    // A light line under a dark dashed one shows on any ink.
    ctx.lineWidth = 2.5;
    ctx.strokeStyle = "rgba(255, 253, 248, 0.9)";
    ctx.stroke();
    ctx.lineWidth = 1.2;
    ctx.setLineDash([5, 4]);
    ctx.strokeStyle = "#1F3A5F";
    ctx.stroke();
    ctx.restore();
  };

  const pipeline = useMemo(() => {
    const host: InkPipelineHost = {
      pageId: () => latest.current.props.pageId,
      setting: () => latest.current.props.setting,
      interactive: () => latest.current.interactive,
      strokes: () => latest.current.props.strokes,
      rect: () => liveRef.current?.getBoundingClientRect() ?? { left: 0, top: 0, width: 1, height: 1 },
      pageWidth: () => latest.current.props.width,
      capture: (pointerId) => {
        try {
          liveRef.current?.setPointerCapture(pointerId);
        } catch {
          // The pointer may already be gone; the gesture still ends on its release.
        }
      },
      release: (pointerId) => {
        const live = liveRef.current;
        try {
          if (live?.hasPointerCapture(pointerId)) live.releasePointerCapture(pointerId);
        } catch {
          // The pointer is already gone, and its capture with it.
        }
      },
      paintLive,
      paintBase: (set) => {
        hidden.current = set.size > 0 ? new Set(set) : noHidden;
        // One repaint per frame, however fast the eraser moves; by then a commit's
        // new stroke list has reached the props.
        if (baseFrame.current === null) {
          baseFrame.current = requestAnimationFrame(() => {
            baseFrame.current = null;
            paintBaseNow();
          });
        }
      },
      commit: (added, removedIds) => shown.current.onCommit(added, removedIds),
      selectionBox: () => selection.current.box,
      select: (ids) => {
        setLifted(false);
        latest.current.props.onSelect?.(ids);
      },
      liftSelection: () => {
        if (!selection.current.lifted) flushSync(() => setLifted(true));
      },
      previewSelection: (t) => {
        const { props: p } = latest.current;
        const canvas = selRef.current;
        const box = boxRef.current;
        const edges = selection.current.box;
        if (canvas) canvas.style.transform = t ? cssMatrix(t, p.width) : "";
        if (box && edges) {
          placeBox(box, t ? transformEdges(t, edges) : edges, p.width);
          box.classList.toggle("is-moving", t !== null);
        }
      },
      commitSelection: (t) => latest.current.props.onTransformSelection?.(t),
      paintLasso,
      selectionCursor: (look) => {
        const live = liveRef.current;
        if (live && live.style.cursor !== (look ?? "")) live.style.cursor = look ?? "";
      },
      pen: () => latest.current.props.pen,
      cursor: (at) => {
        const el = cursorRef.current;
        if (!el) return;
        if (at) {
          el.style.translate = `${at.x}px ${at.y}px`;
          el.style.opacity = "1";
        } else {
          el.style.opacity = "0";
        }
      },
    };
    return new InkPipeline(host);
    // The host reads everything through refs, so one pipeline serves the canvas's life.
  }, []);

  const sizeLive = () => {
    const canvas = liveRef.current;
    if (!canvas) return;
    const ctx = liveContext();
    const { props: p } = latest.current;
    sizeCanvas(canvas, p.width, p.height, applied.current);
    if (ctx) clearCanvas(ctx, applied.current);
    liveInk.current = null;
    paintLive(pipeline.liveStroke);
  };

  const cancelRedraw = () => {
    if (redrawTimer.current !== null) clearTimeout(redrawTimer.current);
    redrawTimer.current = null;
  };

  useLayoutEffect(() => {
    const last = painted.current;
    painted.current = { strokes, width, height };
    if (last && last.strokes === strokes && last.width === width && last.height === height && applied.current !== resolution) {
      // Only the resolution changed: the bitmaps stay, stretched, until the zoom rests.
      cancelRedraw();
      redrawTimer.current = setTimeout(() => {
        redrawTimer.current = null;
        applied.current = latest.current.resolution;
        if (baseFrame.current !== null) cancelAnimationFrame(baseFrame.current);
        baseFrame.current = null;
        paintBaseNow();
        sizeLive();
      }, REDRAW_DELAY_MS);
      return;
    }
    cancelRedraw();
    if (baseFrame.current !== null) {
      cancelAnimationFrame(baseFrame.current);
      baseFrame.current = null;
    }
    const resized = applied.current !== resolution;
    applied.current = resolution;
    paintBaseNow();
    if (resized) sizeLive();
  }, [strokes, liftedIds, width, height, resolution]);

  useLayoutEffect(sizeLive, [width, height]);
  useLayoutEffect(paintSelectionNow, [selectedStrokes, selectionBox, lifted, width, height, resolution]);
  useEffect(() => cancelRedraw, []);

  // A lost and restored context comes back blank, whatever the layer remembers,
  // and with its default transform.
  useEffect(() => {
    const canvas = baseRef.current;
    const live = liveRef.current;
    if (!canvas || !live) return;
    const restored = () => {
      baseLayer.reset();
      paintBaseNow();
    };
    const liveRestored = () => {
      const ctx = liveContext();
      if (ctx) clearCanvas(ctx, applied.current);
      liveInk.current = null;
      paintLive(pipeline.liveStroke);
    };
    canvas.addEventListener("contextrestored", restored);
    live.addEventListener("contextrestored", liveRestored);
    return () => {
      canvas.removeEventListener("contextrestored", restored);
      live.removeEventListener("contextrestored", liveRestored);
    };
  }, [baseLayer, pipeline]);

  useEffect(() => {
    if (!interactive) pipeline.abandon();
  }, [interactive, pipeline]);

  // A stroke belongs to the page it was begun on: a page turned under the pen
  // (a key, or an append that shows its first page) finishes it there.
  useLayoutEffect(() => {
    if (shown.current.pageId !== props.pageId) pipeline.finish();
    shown.current = { pageId: props.pageId, onCommit: props.onCommit };
  }, [props.pageId, props.onCommit, pipeline]);

  useEffect(() => {
    const canvas = liveRef.current;
    if (!canvas) return;
    const down = (e: PointerEvent) => pipeline.pointerDown(e);
    const move = (e: PointerEvent) => pipeline.pointerMove(e);
    const up = (e: PointerEvent) => pipeline.pointerUp(e);
    const cancel = (e: PointerEvent) => pipeline.pointerCancel(e);
    const enter = (e: PointerEvent) => pipeline.pointerEnter(e);
    const leave = () => pipeline.pointerLeave();
    const menu = (e: Event) => e.preventDefault();
    canvas.addEventListener("pointerdown", down);
    canvas.addEventListener("pointermove", move);
    canvas.addEventListener("pointerup", up);
    canvas.addEventListener("pointercancel", cancel);
    canvas.addEventListener("pointerenter", enter);
    canvas.addEventListener("pointerleave", leave);
    canvas.addEventListener("contextmenu", menu);
    return () => {
      canvas.removeEventListener("pointerdown", down);
      canvas.removeEventListener("pointermove", move);
      canvas.removeEventListener("pointerup", up);
      canvas.removeEventListener("pointercancel", cancel);
      canvas.removeEventListener("pointerenter", enter);
      canvas.removeEventListener("pointerleave", leave);
      canvas.removeEventListener("contextmenu", menu);
      // Gone under the pen (the reader left or replaced): what it drew is kept, as at a page turn.
      pipeline.finish();
      pipeline.abandon();
      if (baseFrame.current !== null) cancelAnimationFrame(baseFrame.current);
      baseFrame.current = null;
    };
  }, [pipeline]);

  const look = cursorLook(setting, width, zoomStep);
  const cursorStyle = {
    width: `${look.diameter}px`,
    height: `${look.diameter}px`,
    "--dot": `${look.dot}px`,
    "--c": look.color,
  } as CSSProperties;

  const classes = ["ink"];
  if (!interactive) classes.push("is-locked");
  if (setting.tool === "select") classes.push("is-select");
  // Room above the box for its buttons, or else below it.
  const barBelow = selectionBox !== null && selectionBox.top * width < 44;
  return (
    <div className={classes.join(" ")} style={{ width: `${width}px`, height: `${height}px` }}>
      <canvas ref={baseRef} className="ink-base" />
      <canvas ref={selRef} className="ink-sel" hidden={!lifted} />
      <canvas ref={liveRef} className="ink-live" />
      {selectionBox && (
        <div ref={boxRef} className="ink-selbox" data-count={selectedStrokes.length}>
          {corners.map((c) => (
            <span key={c} className={`ink-handle is-${c}`} aria-hidden="true" />
          ))}
          {props.selectionActions && (
            <div className={"ink-selbar" + (barBelow ? " is-below" : "")} onPointerDown={(e) => e.stopPropagation()}>
              {props.selectionActions}
            </div>
          )}
        </div>
      )}
      <div ref={cursorRef} className={`ink-cursor ${look.kind}`} aria-hidden="true" style={cursorStyle} />
    </div>
  );
}
