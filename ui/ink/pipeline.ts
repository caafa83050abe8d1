// The ink canvas's pointer pipeline: idle → drawing | erasing → idle. It is fed
// pointer events by the component and tells it what to paint and commit, so it
// can be driven by plain event objects in tests.

import { newId, type Stroke, type StrokePoint } from "../store";
import {
  CAPTURE_SPACING,
  ERASER_RADIUS,
  HIGHLIGHTER_FACTOR,
  LINE_COLLAPSE,
  PAGE_SCALE,
  pointPressure,
  strokeHitBySweep,
  thinPoints,
  type Rect,
} from "./geometry";
import {
  HANDLE_REACH_PX,
  handleAt,
  insideEdges,
  isIdentity,
  moveTransform,
  resizeTransform,
  strokesInLasso,
  type Corner,
  type SelectionTransform,
  type Vec2,
} from "./lasso";
import type { Edges } from "./geometry";
import { PenPresence } from "./pen";
import type { InkSetting } from "./setting";

/** The parts of a PointerEvent the pipeline reads. */
export interface InkPointerEvent {
  pointerId: number;
  pointerType: string;
  clientX: number;
  clientY: number;
  pressure?: number;
  button: number;
  buttons: number;
  shiftKey: boolean;
  getCoalescedEvents?: () => ReadonlyArray<{ clientX: number; clientY: number; pressure?: number }>;
  preventDefault(): void;
  stopPropagation(): void;
}


/** What the pipeline needs from the component that hosts it. */
export interface InkPipelineHost {
  pageId(): string;
  setting(): InkSetting;
  interactive(): boolean;
  strokes(): readonly Stroke[];
  /** The live layer's on-screen rectangle. */
  rect(): Rect;
  /** The page width in its own CSS pixels (zoom 1). */
  pageWidth(): number;
  capture(pointerId: number): void;
  /** Lets go of a pointer captured for a gesture that is dropped before its release. */
  release(pointerId: number): void;
  /** Paints the stroke in progress on the live layer, or clears it when there is none. */
  paintLive(stroke: Stroke | null): void;
  /** Repaints the base layer without the strokes being erased. */
  paintBase(hidden: ReadonlySet<string>): void;
  commit(added: Stroke[], removedIds: string[]): void;
  /** Shows the cursor at (x, y) in page CSS pixels, or hides it. */
  cursor(at: { x: number; y: number } | null): void;
  /** Palm rejection shared with other canvases; without it the pipeline keeps its own. */
  pen?(): PenPresence | undefined;
  now?(): number;
  /** The selection on this page: the padded box around it, in page widths, or null when none is here. */
  selectionBox?(): Edges | null;
  /** Selects these strokes of the page; none ends the selection. */
  select?(ids: string[]): void;
  /** Takes the selected strokes off the base layer onto their own, ready to be dragged. */
  liftSelection?(): void;
  /** Shows the selection moved and scaled by the transform while it is dragged, or back in place for null. */
  previewSelection?(t: SelectionTransform | null): void;
  /** One finished drag of the selection. */
  commitSelection?(t: SelectionTransform): void;
  /** The system cursor over the selection box: move, resize along a diagonal, or the tool's own (null). */
  selectionCursor?(look: SelectionCursor): void;
  /** Paints the lasso drawn so far on the live layer, or clears it. */
  paintLasso?(path: readonly Vec2[] | null): void;
  requestFrame?(callback: () => void): number;
  cancelFrame?(handle: number): void;
}

export type SelectionCursor = "move" | "nwse-resize" | "nesw-resize" | null;

export type GestureState = "idle" | "drawing" | "erasing" | "lassoing" | "moving" | "resizing";

const ERASER_BUTTON = 5;
const ERASER_BUTTONS_BIT = 32;
const BARREL_BUTTON = 2;
const BARREL_BUTTONS_BIT = 2;
/** Lasso points closer than this to the last one (squared page widths) are not kept. */
const LASSO_SPACING = 0.000004;

export class InkPipeline {
  private readonly ownPen = new PenPresence();
  private state: GestureState = "idle";
  private activePointer: number | null = null;
  private stroke: Stroke | null = null;
  private lineMode = false;
  private marked: string[] = [];
  private markedSet = new Set<string>();
  private eraserButton = false;
  private lastErase: { x: number; y: number } | null = null;
  private frame: number | null = null;
  private lasso: Vec2[] = [];
  private grabbed: { from: Vec2; box: Edges; corner: Corner | null; t: SelectionTransform } | null = null;

  constructor(private readonly host: InkPipelineHost) {}

  get gesture(): GestureState {
    return this.state;
  }

  /** True once a pen has pressed (on this canvas, or on any sharing its presence); touch and mouse then pass through. */
  get penSeen(): boolean {
    return this.presence().seen;
  }

  private presence(): PenPresence {
    return this.host.pen?.() ?? this.ownPen;
  }

  /** The stroke being drawn, if any. */
  get liveStroke(): Stroke | null {
    return this.stroke;
  }

  get markedIds(): readonly string[] {
    return this.marked;
  }

  private position(clientX: number, clientY: number, rect: Rect): { x: number; y: number } {
    return { x: (clientX - rect.left) / rect.width, y: (clientY - rect.top) / rect.width };
  }

  private placeCursor(event: { pointerType: string; clientX: number; clientY: number }): void {
    if (!this.host.interactive() || event.pointerType === "touch") return;
    const rect = this.host.rect();
    const factor = rect.width > 0 ? this.host.pageWidth() / rect.width : 1;
    this.host.cursor({ x: (event.clientX - rect.left) * factor, y: (event.clientY - rect.top) * factor });
  }

  private accepts(event: InkPointerEvent): boolean {
    if (!this.host.interactive() || this.activePointer !== null) return false;
    const pen = this.presence();
    if (event.pointerType === "pen") {
      pen.markSeen();
      return true;
    }
    return !pen.seen && (event.pointerType === "touch" || event.pointerType === "mouse");
  }

  pointerDown(event: InkPointerEvent): void {
    if (!this.accepts(event)) return;
    const setting = this.host.setting();
    const eraserButton =
      event.pointerType === "pen" && (event.button === ERASER_BUTTON || (event.buttons & ERASER_BUTTONS_BIT) !== 0);
    const erasing = setting.tool === "eraser" || eraserButton;
    // With the pen's barrel button held the lasso works whatever tool is chosen.
    const barrel =
      !eraserButton && event.pointerType === "pen" && (event.button === BARREL_BUTTON || (event.buttons & BARREL_BUTTONS_BIT) !== 0);
    const selecting = !erasing && (setting.tool === "select" || barrel);
    if (!erasing && !selecting && setting.tool !== "pen" && setting.tool !== "highlighter") return;

    event.stopPropagation();
    event.preventDefault();
    this.host.capture(event.pointerId);
    this.activePointer = event.pointerId;
    this.placeCursor(event);
    const rect = this.host.rect();

    if (selecting) {
      this.startSelecting(this.position(event.clientX, event.clientY, rect), rect);
      return;
    }
    // Drawing or erasing ends a selection made with the barrel button.
    if (this.host.selectionBox?.()) this.host.select?.([]);

    if (erasing) {
      this.state = "erasing";
      this.eraserButton = eraserButton;
      this.eraseAt(event.clientX, event.clientY, rect, true);
      return;
    }

    this.state = "drawing";
    this.lineMode = setting.penShape === "line" || event.shiftKey;
    const at = this.position(event.clientX, event.clientY, rect);
    const point: StrokePoint = { x: at.x, y: at.y, p: pointPressure(event, this.penSeen) };
    const highlighter = setting.tool === "highlighter";
    this.stroke = {
      id: newId("stroke"),
      pageId: this.host.pageId(),
      tool: highlighter ? "highlighter" : "pen",
      color: setting.color,
      width: highlighter ? setting.width / HIGHLIGHTER_FACTOR : setting.width,
      points: this.lineMode ? [point, { ...point }] : [point],
      createdAt: (this.host.now ?? Date.now)(),
    };
    this.scheduleLive();
  }

  pointerMove(event: InkPointerEvent): void {
    if (event.pointerType === "touch") this.host.cursor(null);
    else this.placeCursor(event);
    if (this.state === "idle" && event.pointerType !== "touch") this.hoverSelection(event);
    if (event.pointerId !== this.activePointer) return;
    event.stopPropagation();
    event.preventDefault();
    const rect = this.host.rect();

    if (this.state === "erasing") {
      if (event.buttons !== 0) this.eraseAt(event.clientX, event.clientY, rect);
      return;
    }
    if (this.state === "lassoing" || this.state === "moving" || this.state === "resizing") {
      this.selectMove(event, rect);
      return;
    }
    const stroke = this.stroke;
    if (this.state !== "drawing" || !stroke) return;
    const coalesced = event.getCoalescedEvents?.();
    const events = coalesced && coalesced.length > 0 ? coalesced : [event];
    const points = stroke.points;
    for (const e of events) {
      const at = this.position(e.clientX, e.clientY, rect);
      const point: StrokePoint = { x: at.x, y: at.y, p: pointPressure(e, this.penSeen) };
      if (this.lineMode) {
        points[1] = point;
        continue;
      }
      const last = points[points.length - 1];
      const dx = point.x - last.x;
      const dy = point.y - last.y;
      if (dx * dx + dy * dy < CAPTURE_SPACING) continue;
      points.push(point);
    }
    this.scheduleLive();
  }

  /** Release and cancel end a gesture alike. */
  pointerUp(event: InkPointerEvent): void {
    if (event.pointerId !== this.activePointer) return;
    event.stopPropagation();
    this.end();
  }

  /**
   * Ends the gesture in progress as a release would, committing what it drew
   * or erased; the pointer's further moves are no longer taken. For a page
   * turned under the pen: the stroke belongs to the page it was begun on.
   */
  finish(): void {
    if (this.activePointer === null) return;
    this.host.release(this.activePointer);
    this.end();
    this.host.cursor(null);
  }

  private end(): void {
    this.activePointer = null;
    if (this.state === "lassoing" || this.state === "moving" || this.state === "resizing") {
      this.endSelecting();
      return;
    }
    if (this.state === "erasing") {
      const ids = this.marked;
      this.state = "idle";
      this.clearMarks();
      this.eraserButton = false;
      if (ids.length > 0) this.host.commit([], ids);
      this.host.paintBase(this.markedSet);
      return;
    }

    const stroke = this.stroke;
    const lineMode = this.lineMode;
    this.state = "idle";
    this.stroke = null;
    this.lineMode = false;
    this.cancelLive();
    this.host.paintLive(null);
    if (!stroke) return;
    const points = stroke.points;
    let finished: StrokePoint[];
    if (
      lineMode &&
      Math.abs(points[1].x - points[0].x) < LINE_COLLAPSE &&
      Math.abs(points[1].y - points[0].y) < LINE_COLLAPSE
    ) {
      finished = [points[0]];
    } else {
      finished = thinPoints(points, 2);
    }
    if (finished.length > 0) this.host.commit([{ ...stroke, points: finished }], []);
  }

  pointerCancel(event: InkPointerEvent): void {
    this.pointerUp(event);
  }

  pointerEnter(event: { pointerType: string; clientX: number; clientY: number }): void {
    this.placeCursor(event);
  }

  pointerLeave(): void {
    this.host.cursor(null);
  }

  /** The canvas stopped being interactive: the gesture in progress is dropped without a commit. */
  abandon(): void {
    const hadMarks = this.marked.length > 0;
    if (this.activePointer !== null) this.host.release(this.activePointer);
    this.activePointer = null;
    this.state = "idle";
    this.stroke = null;
    this.lineMode = false;
    this.eraserButton = false;
    this.clearMarks();
    this.cancelLive();
    this.host.paintLive(null);
    if (this.lasso.length > 0) this.host.paintLasso?.(null);
    this.lasso = [];
    if (this.grabbed) this.host.previewSelection?.(null);
    this.grabbed = null;
    if (hadMarks) this.host.paintBase(this.markedSet);
    this.host.cursor(null);
  }

  /** Whether the current erasing gesture came from the pen's eraser button. */
  get erasingWithButton(): boolean {
    return this.eraserButton;
  }

  private eraseAt(clientX: number, clientY: number, rect: Rect, first = false): void {
    const at = this.position(clientX, clientY, rect);
    // The whole way from the last position counts, not only where the pointer was seen.
    const from = first || !this.lastErase ? at : this.lastErase;
    this.lastErase = at;
    const radius = ERASER_RADIUS / PAGE_SCALE;
    let hit = false;
    for (const stroke of this.host.strokes()) {
      if (this.markedSet.has(stroke.id)) continue;
      if (strokeHitBySweep(stroke, from.x, from.y, at.x, at.y, radius)) {
        this.marked.push(stroke.id);
        this.markedSet.add(stroke.id);
        hit = true;
      }
    }
    if (hit) this.host.paintBase(this.markedSet);
  }

  /** Over the selection box, the pointer shows what a press there does. */
  private hoverSelection(event: InkPointerEvent): void {
    if (!this.host.selectionCursor) return;
    const box = this.host.selectionBox?.() ?? null;
    let look: SelectionCursor = null;
    if (box && this.host.interactive() && this.host.setting().tool === "select") {
      const rect = this.host.rect();
      const at = this.position(event.clientX, event.clientY, rect);
      const corner = handleAt(box, at, HANDLE_REACH_PX / Math.max(1, rect.width));
      if (corner) look = corner === "nw" || corner === "se" ? "nwse-resize" : "nesw-resize";
      else if (insideEdges(box, at)) look = "move";
    }
    this.host.selectionCursor(look);
  }

  private startSelecting(at: Vec2, rect: Rect): void {
    const box = this.host.selectionBox?.() ?? null;
    if (box) {
      const corner = handleAt(box, at, HANDLE_REACH_PX / Math.max(1, rect.width));
      if (corner || insideEdges(box, at)) {
        this.state = corner ? "resizing" : "moving";
        this.grabbed = { from: at, box, corner, t: moveTransform(0, 0) };
        this.host.liftSelection?.();
        return;
      }
    }
    this.state = "lassoing";
    this.lasso = [at];
  }

  private selectMove(event: InkPointerEvent, rect: Rect): void {
    const coalesced = this.state === "lassoing" ? event.getCoalescedEvents?.() : undefined;
    const events = coalesced && coalesced.length > 0 ? coalesced : [event];
    if (this.state === "lassoing") {
      for (const e of events) {
        const at = this.position(e.clientX, e.clientY, rect);
        const last = this.lasso[this.lasso.length - 1]!;
        const dx = at.x - last.x;
        const dy = at.y - last.y;
        if (dx * dx + dy * dy >= LASSO_SPACING) this.lasso.push(at);
      }
      this.scheduleLive();
      return;
    }
    const grabbed = this.grabbed;
    if (!grabbed) return;
    const at = this.position(event.clientX, event.clientY, rect);
    grabbed.t = grabbed.corner
      ? resizeTransform(grabbed.box, grabbed.corner, grabbed.from, at, event.shiftKey)
      : moveTransform(at.x - grabbed.from.x, at.y - grabbed.from.y);
    this.host.previewSelection?.(grabbed.t);
  }

  private endSelecting(): void {
    const state = this.state;
    this.state = "idle";
    if (state === "lassoing") {
      const path = this.lasso;
      this.lasso = [];
      this.cancelLive();
      this.host.paintLasso?.(null);
      this.host.select?.(strokesInLasso(this.host.strokes(), path));
      return;
    }
    const grabbed = this.grabbed;
    this.grabbed = null;
    if (!grabbed) return;
    if (isIdentity(grabbed.t)) this.host.previewSelection?.(null);
    else this.host.commitSelection?.(grabbed.t);
  }

  private clearMarks(): void {
    this.marked = [];
    this.markedSet = new Set();
  }

  private scheduleLive(): void {
    if (this.frame !== null) return;
    const request = this.host.requestFrame ?? ((cb: () => void) => requestAnimationFrame(cb));
    this.frame = request(() => {
      this.frame = null;
      if (this.state === "lassoing") {
        this.host.paintLasso?.(this.lasso);
        return;
      }
      const stroke = this.stroke;
      this.host.paintLive(stroke && stroke.points.length > 0 ? stroke : null);
    });
  }

  private cancelLive(): void {
    if (this.frame === null) return;
    const cancel = this.host.cancelFrame ?? ((h: number) => cancelAnimationFrame(h));
    cancel(this.frame);
    this.frame = null;
  }
}
