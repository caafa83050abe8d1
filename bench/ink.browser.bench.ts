// Ink figures in headless Chromium: the outline of one pen stroke, the live
// layer's repaint of a stroke in progress, the base layer's full repaint of a
// page with 1,000 strokes, the base layer's updates for one committed, erased
// or restored stroke, and the eraser's hit test per move on a page of 4,000
// strokes against a test of every segment. Each figure is printed per run.
import { describe, it } from "vitest";
import { page } from "vitest/browser";
import {
  clearEdges,
  outlineForStroke,
  outlineOptionsFor,
  outlineStroke,
  halfWidth,
  paintStroke,
  paintStrokeBounded,
  paintStrokes,
  PAGE_SCALE,
  StrokeLayer,
  strokeHitByEraser,
  strokeHitBySweep,
  type Edges,
} from "../ui/ink";
// The earlier repaint, one stroke at a time, as a baseline.
import { clearCanvas, paintCommittedStroke, sizeCanvas } from "../ui/ink/paint";
import { SCRATCH_IDLE } from "../ui/ink/layer";
import type { Stroke, StrokePoint } from "../ui/store";

import { PAGE_H, PAGE_W, RESOLUTION, RUNS, flush, makeCanvas, median, ms, pageOfStrokes, penStroke, perCall, random, runs, scribble, us } from "./inkPages";

describe("ink benchmarks", () => {
  it("outlineStroke of a 500- and a 2,000-point pen stroke", () => {
    const lines: string[] = ["outlineStroke, pen options, page units (target < 0.25 ms at 2,000 points)"];
    for (const count of [500, 2000]) {
      const stroke = penStroke("long", scribble(count, random(count)));
      if (stroke.points.length !== count) throw new Error(`expected ${count} points, got ${stroke.points.length}`);
      const units = stroke.points.map((p) => ({ x: p.x * PAGE_SCALE, y: p.y * PAGE_SCALE, p: p.p }));
      const options = outlineOptionsFor(stroke);
      // Warm the JIT before measuring.
      perCall(() => outlineStroke(units, options), 200);
      const outline: number[] = [];
      const bare: number[] = [];
      for (let run = 0; run < RUNS; run++) {
        outline.push(perCall(() => outlineStroke(units, options)));
        // Baseline: one pass that reads every point and allocates a same-sized vertex list.
        bare.push(
          perCall(() => {
            const out = new Array<{ x: number; y: number }>(units.length);
            for (let i = 0; i < units.length; i++) out[i] = { x: units[i].x + 1, y: units[i].y + 1 };
            return out;
          }),
        );
      }
      const m = median(outline);
      const vertices = outlineForStroke(stroke).length;
      lines.push(
        `  ${String(count).padStart(5)} points → ${vertices} vertices: median ${us(m)} per call ` +
          `(${(m / median(bare)).toFixed(1)}× a bare copy pass of ${us(median(bare))})`,
        `    per run: ${runs(outline, us)}`,
      );
    }
    console.log(lines.join("\n"));
  });

  it("live-layer repaint of a 2,000-point stroke in progress", async () => {
    await page.viewport(1280, 1200);
    const canvas = makeCanvas();
    canvas.width = PAGE_W * RESOLUTION;
    canvas.height = PAGE_H * RESOLUTION;
    canvas.style.width = `${PAGE_W}px`;
    canvas.style.height = `${PAGE_H}px`;
    const ctx = canvas.getContext("2d", { desynchronized: true })!;
    const stroke = penStroke("live", scribble(2000, random(3)));
    const ppu = PAGE_W / PAGE_SCALE;
    // What the live layer does each animation frame: clear the box of the last
    // paint, then outline and fill the whole stroke.
    ctx.setTransform(RESOLUTION, 0, 0, RESOLUTION, 0, 0);
    let inked: Edges | null = null;
    const repaint = () => {
      if (inked) clearEdges(ctx, inked);
      inked = paintStrokeBounded(ctx, stroke, ppu);
    };
    // Baseline: the same frame clearing the whole canvas.
    const repaintFullClear = () => {
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, canvas.width, canvas.height);
      ctx.setTransform(RESOLUTION, 0, 0, RESOLUTION, 0, 0);
      paintStroke(ctx, stroke, ppu);
    };
    perCall(repaint, 200);
    flush(ctx);
    const recorded: number[] = [];
    const rastered: number[] = [];
    const fullClear: number[] = [];
    for (let run = 0; run < RUNS; run++) {
      recorded.push(perCall(repaint));
      // Raster what the loop above recorded, so it is not billed to the next figure.
      flush(ctx);
      rastered.push(perCall(() => {
        repaint();
        flush(ctx);
      }));
      fullClear.push(perCall(() => {
        repaintFullClear();
        flush(ctx);
      }));
    }
    const readback = median(Array.from({ length: RUNS }, () => perCall(() => flush(ctx), 100)));
    console.log(
      [
        `live layer, 2,000-point pen stroke, ${PAGE_W} × ${PAGE_H} at resolution ${RESOLUTION} (target < 1 ms per frame)`,
        `  clear + outline + fill, recorded: median ${ms(median(recorded))}   per run: ${runs(recorded, ms)}`,
        `  … and rastered (1-px readback):  median ${ms(median(rastered))}   per run: ${runs(rastered, ms)}`,
        `  … clearing the whole canvas:      median ${ms(median(fullClear))}   per run: ${runs(fullClear, ms)}`,
        `  the 1-px readback alone:          ${ms(readback)}`,
        `  outline: ${outlineForStroke(stroke).length} vertices`,
      ].join("\n"),
    );
    canvas.remove();
  });

  it("base-layer repaint of a page with 1,000 strokes at resolution 2", async () => {
    await page.viewport(1280, 1200);
    const canvas = makeCanvas();
    const ctx = canvas.getContext("2d")!;
    const sample = pageOfStrokes(1000);
    const points = sample.reduce((n, s) => n + s.points.length, 0);
    const vertices = sample.reduce((n, s) => n + outlineForStroke(s).length, 0);
    const cold: number[] = [];
    const warm: number[] = [];
    const coldRecorded: number[] = [];
    const warmRecorded: number[] = [];
    const oneByOne: number[] = [];
    const oneByOneRecorded: number[] = [];
    // Baseline: the same repaint with each stroke saving, scaling, filling and restoring alone.
    const paintOneByOne = (strokes: readonly Stroke[]) => {
      sizeCanvas(canvas, PAGE_W, PAGE_H, RESOLUTION);
      clearCanvas(ctx, RESOLUTION);
      for (const stroke of strokes) paintCommittedStroke(ctx, stroke, PAGE_W / PAGE_SCALE);
    };
    // Warm the JIT on a page of its own.
    paintStrokes(canvas, pageOfStrokes(1000), PAGE_W, PAGE_H, RESOLUTION, ctx);
    paintOneByOne(pageOfStrokes(1000));
    flush(ctx);
    for (let run = 0; run < RUNS; run++) {
      // Fresh records: every outline is computed, as on the first paint of a page.
      const strokes = pageOfStrokes(1000);
      let t = performance.now();
      paintStrokes(canvas, strokes, PAGE_W, PAGE_H, RESOLUTION, ctx);
      flush(ctx);
      cold.push(performance.now() - t);
      // The same records again, as after a resolution change.
      t = performance.now();
      paintStrokes(canvas, strokes, PAGE_W, PAGE_H, RESOLUTION, ctx);
      flush(ctx);
      warm.push(performance.now() - t);
      t = performance.now();
      paintOneByOne(strokes);
      flush(ctx);
      oneByOne.push(performance.now() - t);
      // The same paints without waiting for the raster: the script's share.
      const fresh = pageOfStrokes(1000);
      t = performance.now();
      paintStrokes(canvas, fresh, PAGE_W, PAGE_H, RESOLUTION, ctx);
      coldRecorded.push(performance.now() - t);
      flush(ctx);
      t = performance.now();
      paintStrokes(canvas, fresh, PAGE_W, PAGE_H, RESOLUTION, ctx);
      warmRecorded.push(performance.now() - t);
      flush(ctx);
      t = performance.now();
      paintOneByOne(fresh);
      oneByOneRecorded.push(performance.now() - t);
      flush(ctx);
    }
    console.log(
      [
        `base layer, 1,000 strokes (${points} points, ${vertices} outline vertices, 10 % highlighter), ${PAGE_W} × ${PAGE_H} at resolution ${RESOLUTION} (target < 8 ms)`,
        `  first paint (outlines computed):  median ${ms(median(cold))}   per run: ${runs(cold, ms)}`,
        `  repaint (outlines kept):          median ${ms(median(warm))}   per run: ${runs(warm, ms)}`,
        `  … one stroke at a time (before):  median ${ms(median(oneByOne))}   per run: ${runs(oneByOne, ms)}`,
        `  script only, first paint:         median ${ms(median(coldRecorded))}   per run: ${runs(coldRecorded, ms)}`,
        `  script only, repaint:             median ${ms(median(warmRecorded))}   per run: ${runs(warmRecorded, ms)}`,
        `  … one stroke at a time (before):  median ${ms(median(oneByOneRecorded))}   per run: ${runs(oneByOneRecorded, ms)}`,
      ].join("\n"),
    );
    canvas.remove();
  });

  it("base-layer updates of a page with 1,000 strokes for one stroke committed, erased or put back", async () => {
    await page.viewport(1280, 1200);
    const canvas = makeCanvas();
    const ctx = canvas.getContext("2d")!;
    const strokes = pageOfStrokes(1000);
    const layer = new StrokeLayer();
    const paint = (list: readonly Stroke[]) => layer.paint(canvas, list, PAGE_W, PAGE_H, RESOLUTION, ctx);
    /** The time to bring the layer from `from` to `to`, raster included. */
    const update = (from: readonly Stroke[], to: readonly Stroke[]) => {
      paint(from);
      flush(ctx);
      const t = performance.now();
      paint(to);
      flush(ctx);
      return performance.now() - t;
    };
    const without = (i: number) => strokes.filter((_, k) => k !== i);
    // Warm the JIT and the outlines.
    for (let i = 0; i < 3; i++) {
      update(without(i * 10), strokes);
      update(strokes.slice(0, 999), strokes);
    }
    const commit: number[] = [];
    const erasePen: number[] = [];
    const eraseHighlighter: number[] = [];
    const putBack: number[] = [];
    for (let run = 0; run < RUNS; run++) {
      const pen = 100 * run + 44;
      const band = 100 * run + 59;
      commit.push(update(strokes.slice(0, 999), strokes));
      erasePen.push(update(strokes, without(pen)));
      eraseHighlighter.push(update(strokes, without(band)));
      putBack.push(update(without(pen), strokes));
    }
    // The first erasure after a pause, when the scratch canvas has been let go and is made again.
    const afterPause: number[] = [];
    for (let run = 0; run < 3; run++) {
      paint(strokes);
      flush(ctx);
      await new Promise((done) => setTimeout(done, SCRATCH_IDLE + 100));
      const t = performance.now();
      paint(without(100 * run + 44));
      flush(ctx);
      afterPause.push(performance.now() - t);
    }
    console.log(
      [
        `base layer updates, the same page (a full repaint above; target < 8 ms)`,
        `  one stroke committed (on top):    median ${ms(median(commit))}   per run: ${runs(commit, ms)}`,
        `  one pen stroke erased:            median ${ms(median(erasePen))}   per run: ${runs(erasePen, ms)}`,
        `  one highlighter band erased:      median ${ms(median(eraseHighlighter))}   per run: ${runs(eraseHighlighter, ms)}`,
        `  an erased stroke put back:        median ${ms(median(putBack))}   per run: ${runs(putBack, ms)}`,
        `  first erasure after a pause:      median ${ms(median(afterPause))}   per run: ${runs(afterPause, ms)}`,
      ].join("\n"),
    );
    canvas.remove();
  });

  it("eraser hit test per move on a page of 4,000 strokes of 80 points", () => {
    const rnd = random(11);
    const strokes: Stroke[] = [];
    for (let i = 0; i < 4000; i++) {
      const x0 = 0.05 + rnd() * 0.9;
      const y0 = 0.05 + rnd() * 1.3;
      const points: StrokePoint[] = [];
      let x = x0;
      let y = y0;
      let a = rnd() * Math.PI * 2;
      for (let k = 0; k < 80; k++) {
        a += (rnd() - 0.5) * 0.8;
        x += Math.cos(a) * 0.0006;
        y += Math.sin(a) * 0.0006;
        points.push({ x, y, p: 0.5 });
      }
      strokes.push(penStroke(`e${i}`, points, i % 10 === 9 ? { tool: "highlighter", width: 4 } : {}));
    }
    // Every segment of every stroke, as before the box test.
    const everySegment = (stroke: Stroke, x: number, y: number, radius: number): boolean => {
      const pts = stroke.points;
      const limit = radius + halfWidth(stroke) / PAGE_SCALE;
      const limit2 = limit * limit;
      for (let i = 1; i < pts.length; i++) {
        const ax = pts[i - 1].x;
        const ay = pts[i - 1].y;
        const dx = pts[i].x - ax;
        const dy = pts[i].y - ay;
        const dd = dx * dx + dy * dy;
        let t = dd === 0 ? 0 : ((x - ax) * dx + (y - ay) * dy) / dd;
        t = t < 0 ? 0 : t > 1 ? 1 : t;
        const ex = x - (ax + t * dx);
        const ey = y - (ay + t * dy);
        if (ex * ex + ey * ey <= limit2) return true;
      }
      return false;
    };
    // An eraser path across the page, one position per move.
    const moves = Array.from({ length: 200 }, (_, i) => ({ x: 0.1 + (i / 200) * 0.8, y: 0.2 + (i / 200) * 1.0 }));
    const radius = 14 / PAGE_SCALE;
    const sweep = (hit: (s: Stroke, x: number, y: number, r: number) => boolean) => () => {
      let hits = 0;
      for (const m of moves) for (const s of strokes) if (hit(s, m.x, m.y, radius)) hits++;
      return hits;
    };
    // The move's whole way, from the position before: the capsule against each segment.
    const swept = () => {
      let hits = 0;
      for (let i = 0; i < moves.length; i++) {
        const from = moves[i === 0 ? 0 : i - 1];
        const to = moves[i];
        for (const s of strokes) if (strokeHitBySweep(s, from.x, from.y, to.x, to.y, radius)) hits++;
      }
      return hits;
    };
    const baseline = sweep(everySegment);
    const boxed = sweep(strokeHitByEraser);
    if (baseline() !== boxed()) throw new Error("the two hit tests disagree");
    if (swept() < boxed()) throw new Error("the swept test misses what the point test hits");
    const before: number[] = [];
    const after: number[] = [];
    const sweeping: number[] = [];
    const perMove = (fn: () => number) => {
      const t = performance.now();
      fn();
      return (performance.now() - t) / moves.length;
    };
    for (let run = 0; run < RUNS; run++) {
      before.push(perMove(baseline));
      after.push(perMove(boxed));
      sweeping.push(perMove(swept));
    }
    const b = median(before);
    const a = median(after);
    const s = median(sweeping);
    console.log(
      [
        `eraser per move, 4,000 strokes of 80 points (the first box test warms the cache; target under 1 ms)`,
        `  every segment, point (before):  median ${ms(b)}   per run: ${runs(before, ms)}`,
        `  box first, point:               median ${ms(a)}   per run: ${runs(after, ms)}`,
        `  box first, swept segment (now): median ${ms(s)}   per run: ${runs(sweeping, ms)}`,
        `  ratio swept / every segment:    ${(s / b).toFixed(3)}`,
        `  hits over the path: point ${boxed()}, swept ${swept()}`,
      ].join("\n"),
    );
  });
});
