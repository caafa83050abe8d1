import { describe, expect, it, vi } from "vitest";
import type { Stroke } from "../store";
import { InkPipeline, type InkPipelineHost, type InkPointerEvent } from "./pipeline";
import { defaultInkSetting, type InkSetting } from "./setting";

// The live layer sits at (100, 50) and is 500 px wide on screen; the page is 1000 px
// wide at zoom 1, so the screen shows it at half size.
const rect = { left: 100, top: 50, width: 500, height: 700 };

function harness(setting: Partial<InkSetting> = {}, strokes: Stroke[] = []) {
  const state = { setting: { ...defaultInkSetting, ...setting }, interactive: true, strokes };
  const commits: [Stroke[], string[]][] = [];
  const frames: (() => void)[] = [];
  const host: InkPipelineHost = {
    pageId: () => "page1",
    setting: () => state.setting,
    interactive: () => state.interactive,
    strokes: () => state.strokes,
    rect: () => rect,
    pageWidth: () => 1000,
    capture: vi.fn(),
    release: vi.fn(),
    paintLive: vi.fn(),
    paintBase: vi.fn(),
    commit: (added, removed) => commits.push([added, removed]),
    cursor: vi.fn(),
    now: () => 4242,
    requestFrame: (cb) => frames.push(cb),
    cancelFrame: vi.fn(),
  };
  return { pipeline: new InkPipeline(host), host, state, commits, frames };
}

function ev(fields: Partial<InkPointerEvent> & { x: number; y: number }): InkPointerEvent & { stopped: boolean; prevented: boolean } {
  const e = {
    pointerId: 1,
    pointerType: "pen",
    pressure: 0.5,
    button: 0,
    buttons: 1,
    shiftKey: false,
    stopped: false,
    prevented: false,
    ...fields,
    clientX: rect.left + fields.x,
    clientY: rect.top + fields.y,
    preventDefault() {
      e.prevented = true;
    },
    stopPropagation() {
      e.stopped = true;
    },
  };
  return e;
}

function penStroke(id: string, x0: number, x1: number, y = 0.2): Stroke {
  return { id, pageId: "page1", tool: "pen", color: "#000000", width: 2, points: [{ x: x0, y, p: 0.5 }, { x: x1, y, p: 0.5 }], createdAt: 1 };
}

describe("drawing", () => {
  it("records points in page-width fractions from the on-screen box and commits on release", () => {
    const { pipeline, commits, host } = harness({ color: "#B5443A", width: 3 });
    const down = ev({ x: 50, y: 100, pressure: 0.7 });
    pipeline.pointerDown(down);
    expect(down.stopped && down.prevented).toBe(true);
    expect(host.capture).toHaveBeenCalledWith(1);
    expect(pipeline.gesture).toBe("drawing");
    pipeline.pointerMove(ev({ x: 150, y: 100, pressure: 0.9 }));
    pipeline.pointerUp(ev({ x: 150, y: 100, buttons: 0 }));
    expect(commits).toHaveLength(1);
    const [[added, removed]] = commits;
    expect(removed).toEqual([]);
    expect(added[0]).toMatchObject({ pageId: "page1", tool: "pen", color: "#B5443A", width: 3, createdAt: 4242 });
    expect(added[0].id).toMatch(/^stroke_/);
    // y is divided by the on-screen width too.
    expect(added[0].points).toEqual([
      { x: 0.1, y: 0.2, p: 0.7 },
      { x: 0.3, y: 0.2, p: 0.9 },
    ]);
    expect(pipeline.gesture).toBe("idle");
  });

  it("stores a highlighter of width 24 as width 4", () => {
    const { pipeline, commits } = harness({ tool: "highlighter", width: 24 });
    pipeline.pointerDown(ev({ x: 10, y: 10 }));
    pipeline.pointerUp(ev({ x: 10, y: 10 }));
    expect(commits[0][0][0]).toMatchObject({ tool: "highlighter", width: 4 });
  });

  it("takes every coalesced event and drops those within the capture spacing", () => {
    const { pipeline, commits } = harness();
    pipeline.pointerDown(ev({ x: 0, y: 0 }));
    // In fractions: 0.004 (too close: 0.000016 < 0.00002), 0.005 (0.000025, kept), 0.006 (too close to 0.005).
    const coalesced = [2, 2.5, 3].map((x) => ({ clientX: rect.left + x, clientY: rect.top, pressure: 0.5 }));
    pipeline.pointerMove({ ...ev({ x: 3, y: 0 }), getCoalescedEvents: () => coalesced });
    pipeline.pointerUp(ev({ x: 3, y: 0 }));
    expect(commits[0][0][0].points.map((p) => p.x)).toEqual([0, 0.005]);
  });

  it("repaints the live layer at most once per frame and clears it on release", () => {
    const { pipeline, host, frames } = harness();
    pipeline.pointerDown(ev({ x: 0, y: 0 }));
    pipeline.pointerMove(ev({ x: 10, y: 0 }));
    pipeline.pointerMove(ev({ x: 20, y: 0 }));
    expect(frames).toHaveLength(1);
    frames[0]();
    expect(host.paintLive).toHaveBeenLastCalledWith(expect.objectContaining({ points: expect.any(Array) }));
    pipeline.pointerMove(ev({ x: 30, y: 0 }));
    expect(frames).toHaveLength(2);
    pipeline.pointerUp(ev({ x: 30, y: 0 }));
    expect(host.cancelFrame).toHaveBeenCalled();
    expect(host.paintLive).toHaveBeenLastCalledWith(null);
  });

  it.each([
    ["penShape line, no movement", { penShape: "line" as const }, false, [[10, 10]], [[0.02, 0.02]]],
    ["penShape line, moved", { penShape: "line" as const }, false, [[100, 10], [200, 60]], [[0.02, 0.02], [0.4, 0.12]]],
    ["Shift at the press", {}, true, [[100, 10], [200, 60]], [[0.02, 0.02], [0.4, 0.12]]],
  ])("straight line: %s", (_name, setting, shiftKey, moves, expected) => {
    const { pipeline, commits } = harness(setting);
    pipeline.pointerDown(ev({ x: 10, y: 10, shiftKey }));
    for (const [x, y] of moves) pipeline.pointerMove(ev({ x, y }));
    pipeline.pointerUp(ev({ x: 0, y: 0 }));
    expect(commits[0][0][0].points.map((p) => [p.x, p.y])).toEqual(expected);
  });

  it("ignores Shift pressed after the press", () => {
    const { pipeline, commits } = harness();
    pipeline.pointerDown(ev({ x: 0, y: 0 }));
    for (const x of [10, 20, 30]) pipeline.pointerMove(ev({ x, y: x, shiftKey: true }));
    pipeline.pointerUp(ev({ x: 30, y: 30 }));
    expect(commits[0][0][0].points).toHaveLength(4);
  });

  it("finishes a cancelled pointer like a release", () => {
    const { pipeline, commits } = harness();
    pipeline.pointerDown(ev({ x: 0, y: 0 }));
    pipeline.pointerMove(ev({ x: 40, y: 0 }));
    pipeline.pointerCancel(ev({ x: 40, y: 0 }));
    expect(commits[0][0][0].points).toHaveLength(2);
  });
});

describe("accepting pointers", () => {
  it("lets mouse and touch draw until a pen has pressed, then passes them through", () => {
    const { pipeline, commits } = harness();
    const mouse = ev({ x: 0, y: 0, pointerType: "mouse", pointerId: 7, pressure: 0.9 });
    pipeline.pointerDown(mouse);
    pipeline.pointerUp(ev({ x: 0, y: 0, pointerType: "mouse", pointerId: 7 }));
    // Before a pen is seen every point has pressure 0.5.
    expect(commits[0][0][0].points[0].p).toBe(0.5);

    pipeline.pointerDown(ev({ x: 0, y: 0 }));
    pipeline.pointerUp(ev({ x: 0, y: 0 }));
    expect(pipeline.penSeen).toBe(true);
    expect(commits).toHaveLength(2);

    for (const pointerType of ["mouse", "touch"]) {
      const down = ev({ x: 5, y: 5, pointerType, pointerId: 9 });
      pipeline.pointerDown(down);
      expect(down.stopped || down.prevented).toBe(false);
      const up = ev({ x: 5, y: 5, pointerType, pointerId: 9 });
      pipeline.pointerUp(up);
      expect(up.stopped).toBe(false);
    }
    expect(commits).toHaveLength(2);
  });

  it("takes one pointer at a time and leaves the others' events alone", () => {
    const { pipeline, commits } = harness();
    pipeline.pointerDown(ev({ x: 0, y: 0 }));
    const second = ev({ x: 50, y: 50, pointerId: 2 });
    pipeline.pointerDown(second);
    expect(second.stopped).toBe(false);
    const otherMove = ev({ x: 60, y: 60, pointerId: 2 });
    pipeline.pointerMove(otherMove);
    expect(otherMove.stopped).toBe(false);
    pipeline.pointerUp(ev({ x: 0, y: 0, pointerId: 2 }));
    expect(commits).toHaveLength(0);
    pipeline.pointerUp(ev({ x: 0, y: 0 }));
    expect(commits).toHaveLength(1);
  });

  it("ignores presses while not interactive and with the hand tool", () => {
    const { pipeline, state, commits } = harness({ tool: "hand" });
    const hand = ev({ x: 0, y: 0 });
    pipeline.pointerDown(hand);
    expect(hand.stopped).toBe(false);
    state.setting = { ...state.setting, tool: "pen" };
    state.interactive = false;
    pipeline.pointerDown(ev({ x: 0, y: 0 }));
    pipeline.pointerUp(ev({ x: 0, y: 0 }));
    expect(commits).toEqual([]);
  });

  it("abandons a gesture without a commit when the canvas stops being interactive", () => {
    const { pipeline, state, commits, host } = harness({}, [penStroke("a", 0.1, 0.3)]);
    pipeline.pointerDown(ev({ x: 0, y: 0 }));
    pipeline.pointerMove(ev({ x: 40, y: 0 }));
    state.interactive = false;
    pipeline.abandon();
    expect(host.release).toHaveBeenCalledWith(1);
    expect(pipeline.liveStroke).toBeNull();
    expect(host.paintLive).toHaveBeenLastCalledWith(null);
    expect(host.cursor).toHaveBeenLastCalledWith(null);
    pipeline.pointerUp(ev({ x: 40, y: 0 }));
    expect(commits).toEqual([]);

    // An erasing gesture drops its marks and shows every stroke again.
    state.interactive = true;
    state.setting = { ...state.setting, tool: "eraser" };
    pipeline.pointerDown(ev({ x: 100, y: 100 }));
    expect(pipeline.markedIds).toEqual(["a"]);
    pipeline.abandon();
    expect(pipeline.markedIds).toEqual([]);
    expect(host.paintBase).toHaveBeenLastCalledWith(new Set());
    pipeline.pointerUp(ev({ x: 100, y: 100 }));
    expect(commits).toEqual([]);
    // With no gesture in progress there is no pointer to let go.
    vi.mocked(host.release).mockClear();
    pipeline.abandon();
    expect(host.release).not.toHaveBeenCalled();
  });
});

describe("erasing", () => {
  const strokes = [penStroke("a", 0.1, 0.3, 0.2), penStroke("b", 0.1, 0.3, 0.22), penStroke("c", 0.1, 0.3, 0.6)];

  it("marks every stroke hit, hides them at once, and commits the ids in hit order", () => {
    const { pipeline, host, commits } = harness({ tool: "eraser" }, strokes);
    // (0.2, 0.21) lies within 0.014 + 0.001 of both a and b.
    pipeline.pointerDown(ev({ x: 100, y: 105 }));
    expect(pipeline.markedIds).toEqual(["a", "b"]);
    expect(host.paintBase).toHaveBeenLastCalledWith(new Set(["a", "b"]));
    // A move with no button down is ignored; one with a button hits c.
    pipeline.pointerMove(ev({ x: 100, y: 300, buttons: 0 }));
    expect(pipeline.markedIds).toEqual(["a", "b"]);
    pipeline.pointerMove(ev({ x: 100, y: 300 }));
    pipeline.pointerUp(ev({ x: 100, y: 300, buttons: 0 }));
    expect(commits).toEqual([[[], ["a", "b", "c"]]]);
    expect(host.paintBase).toHaveBeenLastCalledWith(new Set());
  });

  it.each([
    ["button 5", { button: 5, buttons: 32 }],
    ["buttons bit 32", { button: 0, buttons: 33 }],
  ])("erases with the pen's eraser button (%s) while the pen is chosen", (_name, buttons) => {
    const { pipeline, commits } = harness({ tool: "pen" }, strokes);
    pipeline.pointerDown(ev({ x: 100, y: 300, ...buttons }));
    expect(pipeline.gesture).toBe("erasing");
    expect(pipeline.liveStroke).toBeNull();
    pipeline.pointerUp(ev({ x: 100, y: 300, buttons: 0 }));
    expect(commits).toEqual([[[], ["c"]]]);
    // The next plain press draws again.
    pipeline.pointerDown(ev({ x: 0, y: 0 }));
    expect(pipeline.gesture).toBe("drawing");
  });

  it("does not take the eraser button from a mouse", () => {
    const { pipeline } = harness({ tool: "pen" }, strokes);
    pipeline.pointerDown(ev({ x: 100, y: 300, pointerType: "mouse", button: 5, buttons: 32 }));
    expect(pipeline.gesture).toBe("drawing");
  });

  it("erases what a fast swipe passes over between two positions, not only where it was seen", () => {
    const { pipeline, commits } = harness({ tool: "eraser" }, strokes);
    // From above every stroke to below them all in one move, and on sideways past c's end.
    pipeline.pointerDown(ev({ x: 100, y: 25 }));
    pipeline.pointerMove(ev({ x: 100, y: 450 }));
    expect(pipeline.markedIds).toEqual(["a", "b", "c"]);
    pipeline.pointerUp(ev({ x: 100, y: 450, buttons: 0 }));
    expect(commits).toEqual([[[], ["a", "b", "c"]]]);
    // A new gesture starts from its own press, not from where the last one ended.
    pipeline.pointerDown(ev({ x: 400, y: 25 }));
    pipeline.pointerMove(ev({ x: 400, y: 450 }));
    pipeline.pointerUp(ev({ x: 400, y: 450, buttons: 0 }));
    expect(commits).toHaveLength(1);
  });

  it("commits nothing when nothing was hit", () => {
    const { pipeline, commits } = harness({ tool: "eraser" }, strokes);
    pipeline.pointerDown(ev({ x: 450, y: 600 }));
    pipeline.pointerUp(ev({ x: 450, y: 600 }));
    expect(commits).toEqual([]);
  });
});

describe("cursor", () => {
  it("follows pen and mouse in page pixels and hides for touch and on leave", () => {
    const { pipeline, host } = harness();
    pipeline.pointerEnter({ pointerType: "pen", clientX: rect.left + 50, clientY: rect.top + 25 });
    expect(host.cursor).toHaveBeenLastCalledWith({ x: 100, y: 50 });
    pipeline.pointerMove(ev({ x: 10, y: 20, pointerType: "mouse", buttons: 0 }));
    expect(host.cursor).toHaveBeenLastCalledWith({ x: 20, y: 40 });
    pipeline.pointerMove(ev({ x: 10, y: 20, pointerType: "touch" }));
    expect(host.cursor).toHaveBeenLastCalledWith(null);
    pipeline.pointerMove(ev({ x: 10, y: 20 }));
    pipeline.pointerLeave();
    expect(host.cursor).toHaveBeenLastCalledWith(null);
  });
});

describe("selecting", () => {
  // A harness whose selection box the test sets, recording what the pipeline asks of the canvas.
  function selecting(setting: Partial<InkSetting>, strokes: Stroke[], box: { left: number; top: number; right: number; bottom: number } | null = null) {
    const h = harness(setting, strokes);
    const calls = { selected: [] as string[][], previews: [] as unknown[], committed: [] as unknown[], lifted: 0, lasso: 0 };
    Object.assign(h.host, {
      selectionBox: () => box,
      select: (ids: string[]) => calls.selected.push(ids),
      liftSelection: () => calls.lifted++,
      previewSelection: (t: unknown) => calls.previews.push(t),
      commitSelection: (t: unknown) => calls.committed.push(t),
      paintLasso: () => calls.lasso++,
    });
    return { ...h, calls };
  }
  const a = penStroke("a", 0.1, 0.2, 0.1);
  const b = penStroke("b", 0.6, 0.7, 0.1);

  it("a lasso selects what it encloses on release, painting the loop as it goes", () => {
    const { pipeline, calls, frames } = selecting({ tool: "select" }, [a, b]);
    // Page fractions × 500 px on screen.
    const loop = [[25, 25], [125, 25], [125, 75], [25, 75], [25, 30]];
    pipeline.pointerDown(ev({ x: loop[0]![0]!, y: loop[0]![1]!, pointerType: "mouse" }));
    expect(pipeline.gesture).toBe("lassoing");
    for (const [x, y] of loop.slice(1)) pipeline.pointerMove(ev({ x: x!, y: y!, pointerType: "mouse" }));
    frames.shift()!();
    expect(calls.lasso).toBe(1);
    pipeline.pointerUp(ev({ x: 25, y: 30, buttons: 0, pointerType: "mouse" }));
    expect(calls.selected).toEqual([["a"]]);
    expect(pipeline.gesture).toBe("idle");
  });

  it.each<[string, number, number, string]>([
    ["inside the box drags it", 75, 50, "moving"],
    ["on a corner scales it", 125, 75, "resizing"],
  ])("a press %s, lifting it first; the release commits once", (_name, x, y, gesture) => {
    const { pipeline, calls, commits } = selecting({ tool: "select" }, [a], { left: 0.05, top: 0.05, right: 0.25, bottom: 0.15 });
    pipeline.pointerDown(ev({ x, y }));
    expect(pipeline.gesture).toBe(gesture);
    expect(calls.lifted).toBe(1);
    pipeline.pointerMove(ev({ x: x + 50, y: y + 25 }));
    pipeline.pointerMove(ev({ x: x + 100, y: y + 50 }));
    expect(calls.previews).toHaveLength(2);
    pipeline.pointerUp(ev({ x: x + 100, y: y + 50, buttons: 0 }));
    expect(calls.committed).toHaveLength(1);
    expect(commits).toEqual([]);
  });

  it("a press on the box that does not move commits nothing; a press outside starts a lasso that a tap on nothing ends", () => {
    const { pipeline, calls } = selecting({ tool: "select" }, [a], { left: 0.05, top: 0.05, right: 0.25, bottom: 0.15 });
    pipeline.pointerDown(ev({ x: 75, y: 50 }));
    pipeline.pointerUp(ev({ x: 75, y: 50, buttons: 0 }));
    expect(calls.committed).toEqual([]);
    expect(calls.previews).toEqual([null]);
    pipeline.pointerDown(ev({ x: 400, y: 400 }));
    pipeline.pointerUp(ev({ x: 400, y: 400, buttons: 0 }));
    expect(calls.selected).toEqual([[]]);
  });

  it("the pen's barrel button lassoes while the pen is chosen; drawing then ends the selection", () => {
    const { pipeline, calls, commits } = selecting({ tool: "pen" }, [a], { left: 0.05, top: 0.05, right: 0.25, bottom: 0.15 });
    pipeline.pointerDown(ev({ x: 400, y: 400, button: 2, buttons: 3 }));
    expect(pipeline.gesture).toBe("lassoing");
    pipeline.pointerUp(ev({ x: 400, y: 400, buttons: 0 }));
    pipeline.pointerDown(ev({ x: 300, y: 300 }));
    expect(pipeline.gesture).toBe("drawing");
    expect(calls.selected.at(-1)).toEqual([]);
    pipeline.pointerUp(ev({ x: 300, y: 300, buttons: 0 }));
    expect(commits).toHaveLength(1);
  });

  it("a drag dropped when the canvas stops taking input puts the selection back and commits nothing", () => {
    const { pipeline, calls, state } = selecting({ tool: "select" }, [a], { left: 0.05, top: 0.05, right: 0.25, bottom: 0.15 });
    pipeline.pointerDown(ev({ x: 75, y: 50 }));
    pipeline.pointerMove(ev({ x: 175, y: 50 }));
    state.interactive = false;
    pipeline.abandon();
    expect(calls.previews.at(-1)).toBeNull();
    expect(calls.committed).toEqual([]);
  });
});
