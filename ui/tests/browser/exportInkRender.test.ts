import { describe, expect, it } from "vitest";
import { loadPdfExporter } from "../../export";
import { paintStrokes } from "../../ink";
import { openPdf } from "../../render/pdfjs";
import type { Book, Page, Stroke, StrokePoint } from "../../store";

// A small blank page (CSS pixels; 120 × 60 pt once exported), drawn at 24 pixels a point (1728 dpi).
const WIDTH_PX = 160;
const HEIGHT_PX = 80;
const WIDTH_PT = WIDTH_PX * 0.75;
const SCALE = 24;

const book: Book = { id: "b", title: "墨迹", coverColor: "#000000", createdAt: 0, updatedAt: 0, lastPageOrder: 0, pageCount: 1 };
const page: Page = { id: "p", bookId: "b", order: 0, kind: "blank", pattern: "plain", width: WIDTH_PX, height: HEIGHT_PX };

const pen = (id: string, width: number, points: StrokePoint[]): Stroke => ({ id, pageId: "p", tool: "pen", color: "#000000", width, points, createdAt: 1 });
const strokes: Stroke[] = [
  pen("wave", 14, Array.from({ length: 120 }, (_, k) => ({ x: 0.04 + k * 0.005, y: 0.12 + Math.sin(k / 7) * 0.04, p: 0.2 + 0.8 * Math.abs(Math.sin(k / 11)) }))),
  pen("spiral", 9, Array.from({ length: 160 }, (_, k) => ({ x: 0.82 + Math.cos(k / 9) * (0.12 - k * 0.0006), y: 0.25 + Math.sin(k / 9) * (0.12 - k * 0.0006), p: 0.6 }))),
  pen("hook", 20, [
    ...Array.from({ length: 30 }, (_, k) => ({ x: 0.1 + k * 0.01, y: 0.36, p: 0.5 })),
    ...Array.from({ length: 30 }, (_, k) => ({ x: 0.39 - k * 0.008, y: 0.36 + k * 0.004, p: 1 })),
  ]),
  pen("dot", 30, [{ x: 0.55, y: 0.4, p: 0.5 }]),
];

/** Which pixels are ink: at least half covered. */
function inkMask(data: Uint8ClampedArray, coverage: (data: Uint8ClampedArray, at: number) => number): Uint8Array {
  const mask = new Uint8Array(data.length / 4);
  for (let i = 0; i < mask.length; i++) mask[i] = coverage(data, i * 4) >= 128 ? 1 : 0;
  return mask;
}

/** The farthest, in pixels, that an ink pixel of one mask lies from the ink of the other (searched up to `reach`). */
function farthest(a: Uint8Array, b: Uint8Array, width: number, reach: number): number {
  const height = a.length / width;
  let worst = 0;
  for (const [from, to] of [[a, b], [b, a]]) {
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        if (!from[y * width + x] || to[y * width + x]) continue;
        let best = Infinity;
        for (let dy = -reach; dy <= reach; dy++) {
          const yy = y + dy;
          if (yy < 0 || yy >= height) continue;
          for (let dx = -reach; dx <= reach; dx++) {
            const xx = x + dx;
            if (xx >= 0 && xx < width && to[yy * width + xx]) best = Math.min(best, Math.hypot(dx, dy));
          }
        }
        worst = Math.max(worst, best);
      }
    }
  }
  return worst;
}

function readerMask(drawn: readonly Stroke[]): { mask: Uint8Array; width: number } {
  const canvas = document.createElement("canvas");
  paintStrokes(canvas, drawn, WIDTH_PX, HEIGHT_PX, SCALE * 0.75);
  const data = canvas.getContext("2d")!.getImageData(0, 0, canvas.width, canvas.height).data;
  return { mask: inkMask(data, (d, at) => d[at + 3]), width: canvas.width };
}

describe("exported ink, rendered", () => {
  it("lies within 0.1 pt of the reader's own drawing of the same strokes, and a drawing 0.25 pt off is caught", async () => {
    const { exportBookPdf } = await loadPdfExporter();
    const result = await exportBookPdf(book, [page], { range: "all", currentIndex: 0, ink: true }, {
      getAsset: async () => undefined,
      listStrokes: async () => strokes,
    });
    const task = openPdf(result.blob);
    const doc = await task.promise;
    try {
      const pdfPage = await doc.getPage(1);
      const viewport = pdfPage.getViewport({ scale: SCALE });
      const canvas = document.createElement("canvas");
      canvas.width = Math.floor(viewport.width);
      canvas.height = Math.floor(viewport.height);
      await pdfPage.render({ canvas, viewport, background: "#ffffff" }).promise;
      const rendered = inkMask(canvas.getContext("2d")!.getImageData(0, 0, canvas.width, canvas.height).data, (d, at) => 255 - d[at]);

      const drawn = readerMask(strokes);
      expect(drawn.width).toBe(canvas.width);
      // 0.1 pt, and one pixel (1/24 pt) for where each picture's half-covered edge falls.
      const limit = 0.1 * SCALE + 1;
      const reach = Math.ceil(limit * 3);
      expect(farthest(rendered, drawn.mask, canvas.width, reach)).toBeLessThanOrEqual(limit);

      const offset = 0.25 / WIDTH_PT;
      const shifted = readerMask(strokes.map((s) => ({ ...s, points: s.points.map((p) => ({ ...p, x: p.x + offset })) })));
      expect(farthest(rendered, shifted.mask, canvas.width, reach)).toBeGreaterThan(limit);
    } finally {
      await task.destroy();
    }
  });
});
