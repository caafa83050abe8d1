// Selecting handwriting on a page of 4,000 strokes, in headless Chromium with
// the real ink canvas: the lasso's selection after release, the script time of
// each pointer move while 500 selected strokes are dragged (and how many
// outlines the drag makes: none is the aim), and the undo of that move. Each
// figure comes with a baseline measured beside it. Selected strokes leave the
// page's layer only when grabbed, so the grab's repaint is shown too.
import { describe, it } from "vitest";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { useSyncExternalStore } from "react";
import {
  InkCanvas,
  InkEdits,
  InkSelection,
  freshDefaultSetting,
  moveTransform,
  paintStrokes,
  strokesInLasso,
  transformStrokes,
  type InkEditStore,
  type Vec2,
} from "../ui/ink";
import type { Stroke } from "../ui/store";
import { PAGE_H, PAGE_W, RUNS, makeCanvas, median, ms, pageOfStrokes, runs } from "./inkPages";

const PAGE_ID = "bench";
const memoryStore: InkEditStore = {
  putStrokes: async () => {},
  deleteStrokes: async () => new Map(),
  replaceStrokes: async () => new Map(),
};

/** A page of 4,000 strokes: the usual dense handwriting, stamped with this page. */
function bigPage(): Stroke[] {
  return pageOfStrokes(4000).map((s) => ({ ...s, pageId: PAGE_ID }));
}

/** A wobbly closed loop of `n` points around the box, as a hand draws it. */
function loop(left: number, top: number, right: number, bottom: number, n = 300): Vec2[] {
  const cx = (left + right) / 2;
  const cy = (top + bottom) / 2;
  const rx = (right - left) / 2;
  const ry = (bottom - top) / 2;
  return Array.from({ length: n }, (_, i) => {
    const a = (i / n) * Math.PI * 2;
    const w = 1 + 0.04 * Math.sin(a * 7);
    return { x: cx + Math.cos(a) * rx * w, y: cy + Math.sin(a) * ry * w };
  });
}

/** The lasso test as a first version would write it: every point against every edge, no box, no bands. */
function plainLasso(strokes: readonly Stroke[], path: readonly Vec2[]): string[] {
  const inside = (x: number, y: number) => {
    let odd = false;
    for (let i = 0, j = path.length - 1; i < path.length; j = i++) {
      const a = path[i]!;
      const b = path[j]!;
      if (a.y > y !== b.y > y && x < ((b.x - a.x) * (y - a.y)) / (b.y - a.y) + a.x) odd = !odd;
    }
    return odd;
  };
  return strokes.filter((s) => s.points.filter((p) => inside(p.x, p.y)).length * 2 > s.points.length).map((s) => s.id);
}

interface Rig {
  edits: InkEdits;
  selection: InkSelection;
  live: HTMLCanvasElement;
  rect: DOMRect;
  unmount: () => void;
}

/** The canvas over a page, with the reader's edits and selection, every change rendered at once. */
function mountRig(strokes: Stroke[]): Rig {
  const edits = new InkEdits({ store: memoryStore });
  edits.setPageStrokes(PAGE_ID, strokes);
  const selection = new InkSelection(edits);
  const setting = { ...freshDefaultSetting(), tool: "select" as const };
  function Page() {
    useSyncExternalStore(edits.subscribe, () => edits.version);
    useSyncExternalStore(selection.subscribe, () => selection.version);
    return (
      <InkCanvas
        pageId={PAGE_ID}
        width={PAGE_W}
        height={PAGE_H}
        zoomStep={2}
        strokes={edits.strokesOf(PAGE_ID)}
        setting={setting}
        selected={selection.current?.idSet}
        onCommit={() => {}}
        onSelect={(ids) => flushSync(() => selection.select(PAGE_ID, ids))}
        onTransformSelection={(t) => flushSync(() => selection.transform(t))}
      />
    );
  }
  const host = document.createElement("div");
  host.style.cssText = "position: absolute; left: 0; top: 0";
  document.body.append(host);
  const root = createRoot(host);
  flushSync(() => root.render(<Page />));
  const live = host.querySelector<HTMLCanvasElement>(".ink-live")!;
  return {
    edits,
    selection,
    live,
    rect: live.getBoundingClientRect(),
    unmount: () => {
      root.unmount();
      host.remove();
    },
  };
}

function pointer(rig: Rig, type: string, at: Vec2): void {
  rig.live.dispatchEvent(
    new PointerEvent(type, {
      pointerId: 1,
      pointerType: "mouse",
      clientX: rig.rect.left + at.x * rig.rect.width,
      clientY: rig.rect.top + at.y * rig.rect.width,
      button: 0,
      buttons: type === "pointerup" ? 0 : 1,
      bubbles: true,
    }),
  );
}

/** Counts the outline paths made while `fn` runs: each outline traced for painting is one Path2D. */
function countPaths(fn: () => void): number {
  const Real = window.Path2D;
  let made = 0;
  window.Path2D = class extends Real {
    constructor(...args: ConstructorParameters<typeof Path2D>) {
      super(...args);
      made++;
    }
  };
  try {
    fn();
  } finally {
    window.Path2D = Real;
  }
  return made;
}

const raster = (rig: Rig) => rig.live.parentElement!.querySelector<HTMLCanvasElement>(".ink-base")!.getContext("2d")!.getImageData(0, 0, 1, 1);

describe("selection benchmarks", () => {
  it("lasso over a page of 4,000 strokes: the selection after release", () => {
    const strokes = bigPage();
    // About a third of the written area.
    const path = loop(0.05, 0.05, 0.6, 0.45);
    const compute: number[] = [];
    const plain: number[] = [];
    const release: number[] = [];
    const releaseRaster: number[] = [];
    let picked = 0;
    for (let r = 0; r < RUNS; r++) {
      let t = performance.now();
      picked = strokesInLasso(strokes, path).length;
      compute.push(performance.now() - t);
      t = performance.now();
      plainLasso(strokes, path);
      plain.push(performance.now() - t);

      const rig = mountRig(strokes.map((s) => ({ ...s })));
      raster(rig);
      pointer(rig, "pointerdown", path[0]!);
      for (const p of path.slice(1)) pointer(rig, "pointermove", p);
      t = performance.now();
      // The release computes the selection and renders its box; the strokes stay where they are painted.
      pointer(rig, "pointerup", path[path.length - 1]!);
      release.push(performance.now() - t);
      raster(rig);
      releaseRaster.push(performance.now() - t);
      if (rig.selection.current?.ids.length !== picked) throw new Error("the canvas selected other strokes than the lasso test");
      rig.unmount();
    }
    console.log(
      [
        `lasso of ${path.length} points over 4,000 strokes, ${picked} picked (target ≤ 16 ms after release)`,
        `  selection computed:               median ${ms(median(compute))}   per run: ${runs(compute, ms)}`,
        `  … every point against every edge: median ${ms(median(plain))}   per run: ${runs(plain, ms)}   (${(median(plain) / median(compute)).toFixed(1)}× ours)`,
        `  release to the box shown, script: median ${ms(median(release))}   per run: ${runs(release, ms)}`,
        `  … and rastered:                   median ${ms(median(releaseRaster))}   per run: ${runs(releaseRaster, ms)}`,
      ].join("\n"),
    );
  });

  it("dragging 500 selected strokes: script per pointer move, outlines made, and the undo of the move", () => {
    const moves = 60;
    const perMove: number[] = [];
    const repaintPerMove: number[] = [];
    const undo: number[] = [];
    const undoPlain: number[] = [];
    const fullRepaint: number[] = [];
    const grab: number[] = [];
    let pathsDuringDrag = -1;
    for (let r = 0; r < RUNS; r++) {
      const strokes = bigPage();
      const rig = mountRig(strokes);
      const chosen = strokes.slice(1000, 1500);
      flushSync(() => rig.selection.select(PAGE_ID, chosen.map((s) => s.id)));
      raster(rig);
      const box = rig.live.parentElement!.querySelector<HTMLElement>(".ink-selbox")!.getBoundingClientRect();
      const from = { x: (box.left + box.width / 2 - rig.rect.left) / rig.rect.width, y: (box.top + box.height / 2 - rig.rect.top) / rig.rect.width };
      let t = performance.now();
      pointer(rig, "pointerdown", from);
      grab.push(performance.now() - t);
      raster(rig);
      const times: number[] = [];
      pathsDuringDrag = countPaths(() => {
        for (let i = 1; i <= moves; i++) {
          const t = performance.now();
          pointer(rig, "pointermove", { x: from.x + i * 0.002, y: from.y + i * 0.001 });
          times.push(performance.now() - t);
        }
      });
      perMove.push(median(times));
      pointer(rig, "pointerup", { x: from.x + moves * 0.002, y: from.y + moves * 0.001 });
      raster(rig);

      // The same drag done by repainting the moved strokes at every move.
      const canvas = makeCanvas();
      const ctx = canvas.getContext("2d")!;
      const naive: number[] = [];
      for (let i = 1; i <= 10; i++) {
        const t = performance.now();
        paintStrokes(canvas, transformStrokes(chosen, moveTransform(i * 0.002, i * 0.001), 0), PAGE_W, PAGE_H, 2, ctx);
        naive.push(performance.now() - t);
      }
      repaintPerMove.push(median(naive));
      canvas.remove();

      // Undo of the move, the selection following it back, rendered at once.
      t = performance.now();
      flushSync(() => rig.selection.undo());
      undo.push(performance.now() - t);
      raster(rig);
      // … and undone once more after a redo, with the selection ended first, so the strokes go back onto the base layer.
      flushSync(() => rig.selection.redo());
      flushSync(() => rig.selection.clear());
      raster(rig);
      t = performance.now();
      flushSync(() => rig.edits.undoInk());
      undoPlain.push(performance.now() - t);
      raster(rig);

      t = performance.now();
      const whole = makeCanvas();
      paintStrokes(whole, rig.edits.strokesOf(PAGE_ID), PAGE_W, PAGE_H, 2);
      whole.getContext("2d")!.getImageData(0, 0, 1, 1);
      fullRepaint.push(performance.now() - t);
      whole.remove();
      rig.unmount();
    }
    console.log(
      [
        "dragging 500 of 4,000 strokes (target ≤ 8 ms of script per move, no outline made during the drag)",
        `  the grab, lifting them off the page: median ${ms(median(grab))}   per run: ${runs(grab, ms)}`,
        `  script per pointer move:          median ${ms(median(perMove))}   per run: ${runs(perMove, ms)}`,
        `  … repainting the moved strokes:   median ${ms(median(repaintPerMove))}   per run: ${runs(repaintPerMove, ms)}   (${(median(repaintPerMove) / median(perMove)).toFixed(0)}× ours)`,
        `  outline paths made during ${moves} moves: ${pathsDuringDrag}`,
        "undo of that move (target ≤ 16 ms)",
        `  strokes back, still selected:     median ${ms(median(undo))}   per run: ${runs(undo, ms)}`,
        `  strokes back onto the base layer: median ${ms(median(undoPlain))}   per run: ${runs(undoPlain, ms)}`,
        `  … a full repaint of the page, rastered: median ${ms(median(fullRepaint))}   per run: ${runs(fullRepaint, ms)}`,
      ].join("\n"),
    );
  });
});
