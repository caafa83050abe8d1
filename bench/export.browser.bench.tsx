// Exporting a 300-page PDF book with ink on every page, beside pdf-lib copying
// the same pages without ink in the same run; and the page manager's strip of a
// 1,000-page book: sheet open → first pictures, and what stays drawn end to end.
import { describe, it } from "vitest";
import { commands } from "vitest/browser";
import { createRoot } from "react-dom/client";
import { flushSync } from "react-dom";
import { PDFDocument } from "@cantoo/pdf-lib";
import { loadPdfExporter } from "../ui/export";
import { PageManager, ReaderScreen } from "../ui/reader";
import { defaultPageSize, newId, putBook, putPages, putStrokes, type Book, type Page, type Stroke } from "../ui/store";
import { newBook } from "../ui/import";
import "../ui/shelf/theme.css";
import { mount } from "../ui/tests/browser/fixtures";
import { writePdf } from "./pdfWriter";
import type { MemoryFigures } from "./processMemory";

const PAGES = 300;
const STROKES_PER_PAGE = 20;
const RUNS = 3;

function makePdf(): Uint8Array {
  return writePdf(
    Array.from({ length: PAGES }, (_, i) => {
      let content = "0.2 0.25 0.3 RG 0.6 w\n";
      for (let line = 0; line < 300; line++) {
        const y = 40 + ((line * 7 + i) % 760);
        content += `40 ${y} m ${200 + (line % 37) * 5} ${y} l S\n`;
      }
      return { width: 595, height: 842, content };
    }),
  );
}

function strokesFor(pageId: string, seed: number): Stroke[] {
  return Array.from({ length: STROKES_PER_PAGE }, (_, s) => ({
    id: `stroke_${seed}_${s}`,
    pageId,
    tool: s % 5 === 4 ? "highlighter" : "pen",
    color: s % 5 === 4 ? "#FFE14D" : "#1F3A5F",
    width: 3,
    createdAt: s,
    points: Array.from({ length: 80 }, (_, k) => ({ x: 0.1 + k * 0.01, y: 0.1 + s * 0.06 + Math.sin(k / 6) * 0.01, p: 0.5 })),
  }));
}

const heap = () => (performance as unknown as { memory?: { usedJSHeapSize: number } }).memory?.usedJSHeapSize ?? 0;
const mb = (bytes: number) => `${(bytes / 1048576).toFixed(1)} MB`;
// Resident growth of the page's renderer and of all browser processes, sampled from outside the page.
const resident = (m: MemoryFigures) =>
  `page +${((m.rendererPeakKb - m.rendererBaseKb) / 1024).toFixed(0)} MB, all processes +${((m.totalPeakKb - m.totalBaseKb) / 1024).toFixed(0)} MB`;
const median = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

describe("export benchmark", () => {
  it(`exports a ${PAGES}-page PDF book with ink on every page`, async () => {
    const bytes = makePdf();
    const book: Book = { id: "book_bench", title: "基准", coverColor: "#000000", createdAt: 1, updatedAt: 1, lastPageOrder: 0, pageCount: PAGES };
    const pages: Page[] = Array.from({ length: PAGES }, (_, i) => ({
      id: `page_${i}`, bookId: book.id, order: i, kind: "pdf", assetId: "asset_bench", pdfPage: i + 1, width: 595, height: 842,
    }));
    const strokes = new Map(pages.map((p, i) => [p.id, strokesFor(p.id, i)]));
    const blob = new Blob([bytes as BlobPart], { type: "application/pdf" });
    const source = {
      getAsset: async () => ({ id: "asset_bench", blob, mime: "application/pdf", name: "bench.pdf", size: bytes.length }),
      listStrokes: async (id: string) => strokes.get(id) ?? [],
    };
    const { exportBookPdf } = await loadPdfExporter();

    const bare: number[] = [];
    const ours: number[] = [];
    let peak = 0;
    let size = 0;
    let memory: MemoryFigures | undefined;
    const base = heap();
    for (let run = 0; run < RUNS; run++) {
      let t = performance.now();
      const src = await PDFDocument.load(new Uint8Array(await blob.arrayBuffer()));
      const out = await PDFDocument.create();
      for (const copied of await out.copyPages(src, src.getPageIndices())) out.addPage(copied);
      await out.save();
      bare.push(performance.now() - t);

      await commands.startMemorySampling();
      t = performance.now();
      const sampler = setInterval(() => (peak = Math.max(peak, heap())), 20);
      const result = await exportBookPdf(book, pages, { range: "all", currentIndex: 0, ink: true }, source, () => {
        peak = Math.max(peak, heap());
      });
      clearInterval(sampler);
      ours.push(performance.now() - t);
      const figures = await commands.stopMemorySampling();
      const growth = (m: MemoryFigures) => m.rendererPeakKb - m.rendererBaseKb;
      if (!memory || growth(figures) > growth(memory)) memory = figures;
      size = result.blob.size;
    }
    console.log(
      `export ${PAGES} pages × ${STROKES_PER_PAGE} strokes (${mb(bytes.length)} PDF → ${mb(size)}): ` +
        `ours ${median(ours).toFixed(0)} ms, pdf-lib copy without ink ${median(bare).toFixed(0)} ms, ` +
        `ratio ${(median(ours) / median(bare)).toFixed(2)}×; JS heap peak ${mb(peak)} (${mb(peak - base)} above the start); ` +
        `resident peak growth ${resident(memory!)}`,
    );
  });

  it("opens the page manager of a 1,000-page book", async () => {
    const book = newBook("千页基准", 1000);
    await putBook(book);
    const ids = Array.from({ length: 1000 }, () => newId("page"));
    await putPages(ids.map((id, order) => ({ id, bookId: book.id, order, kind: "blank" as const, pattern: "ruled", ...defaultPageSize })));
    for (let i = 0; i < 1000; i += 10) await putStrokes(strokesFor(ids[i], i).slice(0, 3));

    const unmount = mount(<ReaderScreen bookId={book.id} pageOrder={0} onLeave={() => {}} />, { fullWindow: true });
    while (!document.querySelector(".rd-pages")) await new Promise((r) => setTimeout(r, 10));
    await new Promise((r) => setTimeout(r, 300));

    // Today's schematic strip, for comparison: the same sheet without pictures.
    const pagesOnly = ids.map((id, order) => ({ id, bookId: book.id, order, kind: "blank" as const, pattern: "ruled", ...defaultPageSize }));
    const plainHost = document.createElement("div");
    document.body.append(plainHost);
    const plainRoot = createRoot(plainHost);
    const tp = performance.now();
    flushSync(() =>
      plainRoot.render(
        <PageManager pages={pagesOnly} currentIndex={0} appending={false} onClose={() => {}} onJump={() => {}} onAddBlank={() => {}} onDeleteCurrent={() => {}} onAppend={() => {}} />,
      ),
    );
    const plain = performance.now() - tp;
    plainRoot.unmount();
    plainHost.remove();

    const t0 = performance.now();
    flushSync(() => document.querySelector<HTMLButtonElement>(".rd-pages")!.click());
    const open = performance.now() - t0;
    while (!document.querySelector(".pm-thumb.has-picture")) await new Promise((r) => requestAnimationFrame(r));
    const firstPicture = performance.now() - t0;

    const strip = document.querySelector<HTMLElement>(".pm-strip")!;
    strip.style.scrollBehavior = "auto";
    const before = heap();
    let most = 0;
    let peak = before;
    await commands.startMemorySampling();
    for (let left = 0; left <= strip.scrollWidth; left += 600) {
      strip.scrollLeft = left;
      await new Promise((r) => setTimeout(r, 30));
      most = Math.max(most, document.querySelectorAll(".pm-picture").length);
      peak = Math.max(peak, heap());
    }
    const memory = await commands.stopMemorySampling();
    console.log(
      `page manager, 1,000 pages: sheet rendered ${open.toFixed(0)} ms (schematic only ${plain.toFixed(0)} ms), first picture ${firstPicture.toFixed(0)} ms; ` +
        `scrolled end to end: at most ${most} pictures in the strip, JS heap ${mb(before)} → peak ${mb(peak)}, resident peak growth ${resident(memory)}`,
    );
    unmount();
  });
});
