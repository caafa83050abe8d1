import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cdp, page } from "vitest/browser";
import { useSyncExternalStore } from "react";
import { createRoot, type Root } from "react-dom/client";
import { flushSync } from "react-dom";
import { InkCanvas, InkEdits, REDRAW_DELAY_MS, defaultInkSetting, type InkEditStore, type InkSetting } from "../../ink";
import type { Stroke } from "../../store";
import "../../shelf/theme.css";
import { toScreen } from "./input";

// A 400 × 560 page: 1000 page units are 400 CSS pixels.
const W = 400;
const H = 560;

/** Client position of a point given in page-width fractions. */
function client(fx: number, fy: number) {
  const r = document.querySelector(".ink-live")!.getBoundingClientRect();
  return { x: r.left + fx * r.width, y: r.top + fy * r.width };
}

type MouseType = "mouseMoved" | "mousePressed" | "mouseReleased";
interface InputOptions {
  pointerType?: "pen" | "mouse";
  force?: number;
  buttons?: number;
  modifiers?: number;
}
async function pointer(type: MouseType, fx: number, fy: number, options: InputOptions = {}) {
  const c = client(fx, fy);
  const p = toScreen(c.x, c.y);
  const buttons = options.buttons ?? (type === "mouseReleased" ? 0 : 1);
  await cdp().send("Input.dispatchMouseEvent", {
    type,
    x: p.x,
    y: p.y,
    pointerType: options.pointerType ?? "pen",
    force: options.force ?? (type === "mouseReleased" ? 0 : 0.5),
    tiltX: 8,
    tiltY: -4,
    button: type === "mouseMoved" && buttons === 0 ? "none" : "left",
    buttons,
    modifiers: options.modifiers ?? 0,
    clickCount: type === "mouseMoved" ? 0 : 1,
  });
}

/** A pen gesture through the given page-width fractions. */
async function penPath(points: [number, number][], options: InputOptions = {}) {
  const [first, ...rest] = points;
  await pointer("mousePressed", first[0], first[1], options);
  for (const [x, y] of rest) await pointer("mouseMoved", x, y, options);
  const last = points[points.length - 1];
  await pointer("mouseReleased", last[0], last[1], options);
}

async function touch(fx: number, fy: number) {
  const c = client(fx, fy);
  const p = toScreen(c.x, c.y);
  await cdp().send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [p] });
  await cdp().send("Input.dispatchTouchEvent", { type: "touchMove", touchPoints: [{ x: p.x + 30, y: p.y }] });
  await cdp().send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
}

/** A synthetic pen event for what CDP cannot send: the eraser button, pressures above 1. */
function dispatchPen(type: string, fx: number, fy: number, init: PointerEventInit) {
  const c = client(fx, fy);
  document.querySelector(".ink-live")!.dispatchEvent(
    new PointerEvent(type, { bubbles: true, cancelable: true, pointerId: 77, pointerType: "pen", clientX: c.x, clientY: c.y, ...init }),
  );
}

/** Moves a pointer to a spot of the test page outside the canvas. */
async function moveAway(pointerType: "pen" | "mouse") {
  const p = toScreen(W + 8, H + 8);
  await cdp().send("Input.dispatchMouseEvent", { type: "mouseMoved", x: p.x, y: p.y, pointerType });
}

const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));

/** Alpha of the base layer at a point in page-width fractions. */
function alphaAt(fx: number, fy: number): number {
  const canvas = document.querySelector<HTMLCanvasElement>(".ink-base")!;
  const res = canvas.width / W;
  const data = canvas.getContext("2d")!.getImageData(Math.floor(fx * W * res), Math.floor(fy * W * res), 1, 1).data;
  return data[3];
}

class RecordingStore implements InkEditStore {
  calls: string[] = [];
  async putStrokes(strokes: Stroke[]) {
    this.calls.push("put " + strokes.map((s) => s.id).join(","));
  }
  async deleteStrokes(ids: string[]) {
    this.calls.push("delete " + ids.join(","));
  }
}

interface HarnessProps {
  edits: InkEdits;
  pageId: string;
  setting: InkSetting;
  interactive?: boolean;
  zoomStep?: number;
}
function Harness({ edits, pageId, setting, interactive, zoomStep }: HarnessProps) {
  useSyncExternalStore(edits.subscribe, () => edits.version);
  return (
    <div className="pg-test" style={{ position: "relative", width: W, height: H, background: "#fffdf8" }}>
      <InkCanvas
        pageId={pageId}
        width={W}
        height={H}
        strokes={edits.strokesOf(pageId)}
        setting={setting}
        interactive={interactive}
        zoomStep={zoomStep}
        onCommit={(added, removed) => edits.applyInkCommit(pageId, added, removed)}
      />
    </div>
  );
}

let root: Root;
let host: HTMLDivElement;
let edits: InkEdits;
let dbCalls: RecordingStore;
let passedThrough: string[];
let props: HarnessProps;

function render(next: Partial<HarnessProps> = {}) {
  props = { ...props, ...next };
  flushSync(() => root.render(<Harness {...props} />));
}
const strokesOf = (pageId = props.pageId) => edits.strokesOf(pageId);

beforeEach(() => {
  host = document.createElement("div");
  host.style.cssText = "position: absolute; left: 0; top: 0";
  document.body.append(host);
  passedThrough = [];
  host.addEventListener("pointerdown", (e) => passedThrough.push(e.pointerType));
  root = createRoot(host);
  dbCalls = new RecordingStore();
  edits = new InkEdits({ store: dbCalls });
  edits.setPageStrokes("p3", []);
  edits.setPageStrokes("p5", []);
  props = { edits, pageId: "p3", setting: { ...defaultInkSetting, width: 20 } };
  render();
});

afterEach(async () => {
  // Move the pointers away so the next test starts with nothing over the canvas.
  await moveAway("mouse");
  await moveAway("pen");
  root.unmount();
  host.remove();
});

describe("ink canvas with real pointer input", () => {
  it("commits a pen tap as a one-point stroke painted as a round blob of its width", async () => {
    await penPath([[0.5, 0.5]], { force: 0.6 });
    const strokes = strokesOf();
    expect(strokes).toHaveLength(1);
    expect(strokes[0]).toMatchObject({ pageId: "p3", tool: "pen", color: "#1F3A5F", width: 20 });
    expect(strokes[0].points).toHaveLength(1);
    expect(strokes[0].points[0].x).toBeCloseTo(0.5, 2);
    expect(strokes[0].points[0].p).toBeCloseTo(0.6, 5);
    await frames();
    // Width 20 units: a blob of radius 10 units (4 px) around the point.
    expect(alphaAt(0.5, 0.5)).toBe(255);
    expect(alphaAt(0.5 + 0.006, 0.5)).toBeGreaterThan(0);
    expect(alphaAt(0.5 + 0.015, 0.5)).toBe(0);
    expect(alphaAt(0.5, 0.5 + 0.015)).toBe(0);
    await edits.settled();
    expect(dbCalls.calls).toEqual([`put ${strokes[0].id}`]);
  });

  it("draws freehand strokes with their pressure and paints them on the base layer", async () => {
    const path: [number, number][] = [];
    for (let i = 0; i <= 20; i++) path.push([0.2 + i * 0.03, 0.3]);
    await penPath(path, { force: 0.02 });
    const [stroke] = strokesOf();
    expect(stroke.points.length).toBeGreaterThan(10);
    // A pen reporting 0.02 is clamped to 0.05.
    expect(stroke.points.every((p) => p.p === 0.05)).toBe(true);
    expect(stroke.points[0].y).toBeCloseTo(0.3, 2);
    await frames();
    expect(alphaAt(0.5, 0.3)).toBeGreaterThan(200);
    expect(alphaAt(0.5, 0.36)).toBe(0);
    expect(document.querySelector<HTMLCanvasElement>(".ink-live")!.getContext("2d")!.getImageData(200, 120, 1, 1).data[3]).toBe(0);
  });

  it("clamps a pressure above 1 to 1", async () => {
    dispatchPen("pointerdown", 0.4, 0.4, { pressure: 1.3, buttons: 1 });
    dispatchPen("pointerup", 0.4, 0.4, { pressure: 0, buttons: 0 });
    expect(strokesOf()[0].points[0].p).toBe(1);
  });

  it("gives mouse points 0.5 before any pen", async () => {
    await penPath(
      [
        [0.3, 0.3],
        [0.5, 0.3],
      ],
      { pointerType: "mouse" },
    );
    const [stroke] = strokesOf();
    expect(stroke.points.map((p) => p.p)).toEqual([0.5, 0.5]);
  });

  describe("straight lines", () => {
    it("makes a dot of a press and release without movement and a two-point line otherwise", async () => {
      render({ setting: { ...props.setting, penShape: "line" } });
      await penPath([[0.3, 0.3]]);
      await penPath([
        [0.2, 0.5],
        [0.4, 0.55],
        [0.6, 0.7],
      ]);
      const [dot, line] = strokesOf();
      expect(dot.points).toHaveLength(1);
      expect(line.points).toHaveLength(2);
      expect(line.points[0].x).toBeCloseTo(0.2, 2);
      expect(line.points[1].x).toBeCloseTo(0.6, 2);
      expect(line.points[1].y).toBeCloseTo(0.7, 2);
    });

    it("draws a line when Shift is held at the press, but not when pressed later", async () => {
      const shift = 8;
      await penPath(
        [
          [0.2, 0.2],
          [0.3, 0.25],
          [0.5, 0.4],
        ],
        { modifiers: shift },
      );
      await pointer("mousePressed", 0.2, 0.6);
      for (const x of [0.3, 0.4, 0.5]) await pointer("mouseMoved", x, 0.6 + x / 10, { modifiers: shift });
      await pointer("mouseReleased", 0.5, 0.65, { modifiers: shift });
      const [line, free] = strokesOf();
      expect(line.points).toHaveLength(2);
      expect(line.points[1].x).toBeCloseTo(0.5, 2);
      expect(free.points).toHaveLength(4);
    });
  });

  it("lets mouse and touch pass through to the reader once a pen has touched the canvas", async () => {
    await touch(0.2, 0.2);
    expect(strokesOf()).toHaveLength(1);
    expect(passedThrough).toEqual([]);

    await penPath([[0.5, 0.5]]);
    expect(strokesOf()).toHaveLength(2);

    await touch(0.2, 0.8);
    await penPath(
      [
        [0.2, 0.9],
        [0.6, 0.9],
      ],
      { pointerType: "mouse" },
    );
    expect(strokesOf()).toHaveLength(2);
    expect(passedThrough).toEqual(["touch", "mouse"]);
  });

  it("erases with the pen's eraser button while the pen tool is chosen", async () => {
    await penPath([
      [0.2, 0.3],
      [0.5, 0.3],
      [0.8, 0.3],
    ]);
    const [drawn] = strokesOf();
    // CDP cannot press the eraser button, so these events are made in the page.
    dispatchPen("pointerdown", 0.1, 0.6, { button: 5, buttons: 32, pressure: 0.5 });
    dispatchPen("pointermove", 0.5, 0.305, { button: -1, buttons: 32, pressure: 0.5 });
    await frames();
    // The stroke vanishes while the pen is still down.
    expect(alphaAt(0.5, 0.3)).toBe(0);
    dispatchPen("pointerup", 0.5, 0.305, { button: 5, buttons: 0 });
    expect(strokesOf()).toEqual([]);
    await edits.settled();
    expect(dbCalls.calls.at(-1)).toBe(`delete ${drawn.id}`);
    // The pen draws again on its next press.
    await penPath([
      [0.2, 0.5],
      [0.6, 0.5],
    ]);
    expect(strokesOf()).toHaveLength(1);
  });

  it("erases two strokes with one move in one commit, and one undo restores both", async () => {
    await penPath([
      [0.2, 0.4],
      [0.8, 0.4],
    ]);
    await penPath([
      [0.2, 0.42],
      [0.8, 0.42],
    ]);
    const before = strokesOf().map((s) => s.id);
    render({ setting: { ...props.setting, tool: "eraser" } });
    await pointer("mousePressed", 0.5, 0.8);
    await pointer("mouseMoved", 0.5, 0.41);
    await pointer("mouseReleased", 0.5, 0.41);
    expect(strokesOf()).toEqual([]);
    await edits.settled();
    expect(dbCalls.calls.at(-1)).toBe(`delete ${before.join(",")}`);
    expect(edits.undoInk()).toBe(true);
    expect(strokesOf().map((s) => s.id)).toEqual(before);
    await frames();
    expect(alphaAt(0.5, 0.4)).toBeGreaterThan(0);
  });

  it("undoes on a page that is no longer shown", async () => {
    await penPath([
      [0.3, 0.3],
      [0.6, 0.3],
    ]);
    const [drawn] = strokesOf("p3");
    // Turning the page gives the same canvas another page.
    render({ pageId: "p5" });
    await frames();
    expect(alphaAt(0.45, 0.3)).toBe(0);
    edits.undoInk();
    expect(strokesOf("p3")).toEqual([]);
    await edits.settled();
    expect(dbCalls.calls.at(-1)).toBe(`delete ${drawn.id}`);
    // The pen-seen flag survives the turn: a mouse no longer draws.
    await penPath([[0.5, 0.5]], { pointerType: "mouse" });
    expect(strokesOf("p5")).toEqual([]);
  });

  it("empties redo when a new stroke is drawn", async () => {
    await penPath([[0.3, 0.3]]);
    edits.undoInk();
    expect(edits.canRedo).toBe(true);
    await penPath([[0.6, 0.6]]);
    expect(edits.canRedo).toBe(false);
    expect(strokesOf()).toHaveLength(1);
  });

  it("stores a highlighter of width 24 as 4 and paints a band 24 units wide", async () => {
    render({ setting: { ...props.setting, tool: "highlighter", width: 24, color: "#B5443A" } });
    await penPath([
      [0.2, 0.5],
      [0.5, 0.5],
      [0.8, 0.5],
    ]);
    const [band] = strokesOf();
    expect(band).toMatchObject({ tool: "highlighter", width: 4, color: "#B5443A" });
    await frames();
    // Half the band is 12 units = 0.012 of the page width; alpha 0.55 of 255 ≈ 140.
    expect(alphaAt(0.5, 0.5)).toBeGreaterThan(130);
    expect(alphaAt(0.5, 0.5)).toBeLessThan(150);
    expect(alphaAt(0.5, 0.5 + 0.009)).toBeGreaterThan(100);
    expect(alphaAt(0.5, 0.5 + 0.016)).toBe(0);
  });

  it("drops a gesture without a commit when it stops being interactive, and then lets input through", async () => {
    const live = document.querySelector<HTMLCanvasElement>(".ink-live")!;
    let pressed = -1;
    live.addEventListener("pointerdown", (e) => (pressed = e.pointerId));
    await pointer("mousePressed", 0.2, 0.2);
    await pointer("mouseMoved", 0.4, 0.2);
    await pointer("mouseMoved", 0.6, 0.2);
    await frames();
    const liveAlpha = () => live.getContext("2d")!.getImageData(Math.floor(0.4 * W), Math.floor(0.2 * W), 1, 1).data[3];
    expect(liveAlpha()).toBeGreaterThan(0);
    expect(live.hasPointerCapture(pressed)).toBe(true);
    render({ interactive: false });
    await frames();
    expect(liveAlpha()).toBe(0);
    // The pen, still down, is no longer held by the layer it stopped drawing on.
    expect(live.hasPointerCapture(pressed)).toBe(false);
    await pointer("mouseReleased", 0.6, 0.2);
    expect(strokesOf()).toEqual([]);
    expect(document.querySelector(".ink")!.classList.contains("is-locked")).toBe(true);
    await penPath([[0.5, 0.5]]);
    expect(strokesOf()).toEqual([]);
    expect(passedThrough).toEqual(["pen"]);
  });

  it("finishes a stroke in progress on its own page when the canvas is given another page", async () => {
    await pointer("mousePressed", 0.2, 0.2);
    await pointer("mouseMoved", 0.5, 0.2);
    render({ pageId: "p5" });
    expect(strokesOf("p3")).toHaveLength(1);
    expect(strokesOf("p3")[0]).toMatchObject({ pageId: "p3" });
    expect(strokesOf("p3")[0]!.points.length).toBeGreaterThanOrEqual(2);
    // The rest of that pen's gesture draws nothing on the new page.
    await pointer("mouseMoved", 0.6, 0.3);
    await pointer("mouseReleased", 0.6, 0.3);
    expect(strokesOf("p5")).toEqual([]);
    await penPath([
      [0.2, 0.5],
      [0.4, 0.5],
    ]);
    expect(strokesOf("p5")).toHaveLength(1);
  });

  it("keeps a stroke in progress when the canvas goes away under the pen (the reader left or replaced)", async () => {
    await pointer("mousePressed", 0.2, 0.2);
    await pointer("mouseMoved", 0.5, 0.2);
    const at = client(0.5, 0.2);
    flushSync(() => root.render(<div />));
    expect(strokesOf("p3")).toHaveLength(1);
    expect(strokesOf("p3")[0]!.points.length).toBeGreaterThanOrEqual(2);
    await cdp().send("Input.dispatchMouseEvent", { type: "mouseReleased", ...toScreen(at.x, at.y), pointerType: "pen", button: "left", buttons: 0, clickCount: 1 });
  });

  it("shows a cursor sized for the tool while the pen hovers, and hides it when it leaves", async () => {
    const cursor = document.querySelector<HTMLElement>(".ink-cursor")!;
    expect(cursor.getAttribute("aria-hidden")).toBe("true");
    expect(getComputedStyle(cursor).opacity).toBe("0");
    await pointer("mouseMoved", 0.5, 0.5, { buttons: 0, force: 0 });
    expect(cursor.style.opacity).toBe("1");
    // Pen width 20 on a 400 px page: dot 8 px, ring 18 px.
    expect(cursor.classList.contains("is-pen")).toBe(true);
    expect(cursor.style.width).toBe("18px");
    expect(cursor.style.getPropertyValue("--dot")).toBe("8px");
    expect(cursor.style.translate).toBe("200px 200px");
    render({ setting: { ...props.setting, tool: "eraser" } });
    expect(cursor.classList.contains("is-eraser")).toBe(true);
    expect(parseFloat(cursor.style.width)).toBeCloseTo(28 * 0.4 + 10, 6);
    await moveAway("pen");
    expect(cursor.style.opacity).toBe("0");
  });

  it("sizes both layers by the zoom step once the zoom rests, keeping the old bitmaps meanwhile", async () => {
    await penPath([
      [0.2, 0.3],
      [0.6, 0.3],
    ]);
    const ratio = Math.min(devicePixelRatio, 2);
    const layers = () => [...document.querySelectorAll<HTMLCanvasElement>(".ink-base, .ink-live")];
    render({ zoomStep: 1.5 });
    render({ zoomStep: 2.5 });
    await frames();
    for (const canvas of layers()) expect([canvas.width, canvas.height]).toEqual([Math.floor(W * ratio), Math.floor(H * ratio)]);
    expect(alphaAt(0.4, 0.3)).toBeGreaterThan(200);
    // Resized once the pause after the last zoom change is over.
    const zoomed = [Math.floor(W * 2.5 * ratio), Math.floor(H * 2.5 * ratio)];
    await expect.poll(() => layers().map((c) => [c.width, c.height]), { timeout: REDRAW_DELAY_MS + 2000 }).toEqual([zoomed, zoomed]);
    for (const canvas of document.querySelectorAll<HTMLCanvasElement>(".ink-base, .ink-live")) {
      expect([canvas.width, canvas.height]).toEqual(zoomed);
      expect([canvas.style.width, canvas.style.height]).toEqual([`${W}px`, `${H}px`]);
    }
    expect(alphaAt(0.4, 0.3)).toBeGreaterThan(200);
  });

  it("keeps drawing at the layer's resolution after a lost context comes back", async () => {
    render({ zoomStep: 2 });
    const live = document.querySelector<HTMLCanvasElement>(".ink-live")!;
    await expect.poll(() => live.width, { timeout: REDRAW_DELAY_MS + 2000 }).toBe(Math.floor(W * 2 * Math.min(devicePixelRatio, 2)));
    const res = live.width / W;
    const liveAlpha = (fx: number, fy: number) =>
      live.getContext("2d")!.getImageData(Math.floor(fx * W * res), Math.floor(fy * W * res), 1, 1).data[3];
    await pointer("mousePressed", 0.5, 0.6);
    await pointer("mouseMoved", 0.7, 0.6);
    // A restored context is blank and has its default state, the transform included.
    live.getContext("2d")!.reset();
    live.dispatchEvent(new Event("contextrestored"));
    await pointer("mouseMoved", 0.9, 0.6);
    await frames();
    expect(liveAlpha(0.7, 0.6)).toBeGreaterThan(0);
    // Painted in CSS pixels, the stroke would land at 1 ÷ resolution of its place.
    expect(liveAlpha(0.7 / res, 0.6 / res)).toBe(0);
    await pointer("mouseReleased", 0.9, 0.6);
  });

  it("looks right with a few strokes, the highlighter and the cursor", async () => {
    await penPath([
      [0.15, 0.2],
      [0.3, 0.24],
      [0.45, 0.2],
      [0.6, 0.26],
      [0.75, 0.2],
    ]);
    render({ setting: { ...props.setting, tool: "highlighter", width: 40, color: "#E0B33A" } });
    await penPath([
      [0.15, 0.23],
      [0.5, 0.23],
      [0.8, 0.23],
    ]);
    render({ setting: { ...props.setting, tool: "pen", width: 6, color: "#B5443A" } });
    await penPath([[0.3, 0.4]]);
    await pointer("mouseMoved", 0.5, 0.5, { buttons: 0, force: 0 });
    await frames();
    await page.screenshot({ path: "../../../.vitest-attachments/ink-canvas.png", element: host.firstElementChild as HTMLElement });
  });
});
