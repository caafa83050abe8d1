// pdf.js as the program calls it (shared worker, resource files,
// `renderPdfPage` at the reader's width of 1306 CSS px, density 1, into the
// canvases a page view hands back as it shows page after page) beside
// poppler (GLib binding with cairo, one Python process) on the same pages of
// real documents, in the same run. Up to eight pages spread through each
// document; the ratio is pdf.js time ÷ poppler time.
//   npx vitest run --config bench/browser.config.ts bench/poppler.browser.bench.ts
import { describe, it } from "vitest";
import { commands } from "vitest/browser";
import { pdfDocumentFor, recycleCanvas, renderPdfPage, takeCanvas } from "../ui/render";
import { writePdf } from "./pdfWriter";

const WIDTH = 1306;
const PAGES_PER_DOC = 8;

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]!;
const sum = (values: number[]) => values.reduce((a, b) => a + b, 0);
const geomean = (values: number[]) => Math.exp(sum(values.map(Math.log)) / values.length);
const f0 = (v: number) => v.toFixed(0).padStart(5);
const x2 = (v: number) => `${v.toFixed(2)}×`;

function spread(count: number): number[] {
  const n = Math.min(PAGES_PER_DOC, count);
  return [...new Set(Array.from({ length: n }, (_, i) => 1 + Math.round((i * (count - 1)) / Math.max(1, n - 1))))];
}

const bytesOf = (base64: string) => Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));

describe("pdf.js beside poppler", () => {
  it("draws the same pages of real documents", async () => {
    // What the program has done before the first book opens: pdf.js loaded, its worker started.
    const warm = performance.now();
    await pdfDocumentFor("bench_warm", new Blob([writePdf([{ width: 100, height: 100, content: "" }]) as BlobPart]));
    const warmMs = performance.now() - warm;

    const files = await commands.benchDocuments();
    const ours: { file: string; openMs: number; pageMs: number[]; pages: number[] }[] = [];
    for (const [index, file] of files.entries()) {
      const blob = new Blob([bytesOf(await commands.documentBytes(file)) as BlobPart], { type: "application/pdf" });
      const t0 = performance.now();
      const doc = await pdfDocumentFor(`bench_doc_${index}`, blob);
      const openMs = performance.now() - t0;
      const pages = spread(doc.numPages);
      const pageMs: number[] = [];
      let shown: HTMLCanvasElement | null = null;
      for (const page of pages) {
        const t = performance.now();
        const canvas = takeCanvas(WIDTH);
        await renderPdfPage(doc, page, canvas, WIDTH, 1);
        pageMs.push(performance.now() - t);
        if (shown) recycleCanvas(shown);
        shown = canvas;
      }
      if (shown) recycleCanvas(shown);
      ours.push({ file, openMs, pageMs, pages });
    }
    const theirs = await commands.popplerTimes(
      WIDTH,
      ours.map(({ file, pages }) => ({ file, pages })),
    );

    const lines = [
      `pdf.js (Chromium) beside poppler (GLib + cairo), ${WIDTH} px wide, up to ${PAGES_PER_DOC} pages per document; ` +
        `pdf.js loaded and its worker started first in ${warmMs.toFixed(0)} ms`,
      "  document                          pages   open ms (pdf.js / poppler)   first page ms   median page ms   all pages",
    ];
    const pageRatios: number[] = [];
    const firstRatios: number[] = [];
    const medianRatios: number[] = [];
    const openRatios: number[] = [];
    for (const [i, a] of ours.entries()) {
      const b = theirs[i]!;
      const ratio = sum(a.pageMs) / sum(b.pageMs);
      pageRatios.push(ratio);
      firstRatios.push(a.pageMs[0]! / b.pageMs[0]!);
      medianRatios.push(median(a.pageMs) / median(b.pageMs));
      openRatios.push(a.openMs / b.openMs);
      const name = a.file.split("/").pop()!;
      lines.push(
        `  ${name.padEnd(32)} ${String(a.pages.length).padStart(5)}   ${f0(a.openMs)} / ${f0(b.openMs)}              ` +
          `${f0(a.pageMs[0]!)} / ${f0(b.pageMs[0]!)}   ${f0(median(a.pageMs))} / ${f0(median(b.pageMs))}      ${x2(ratio)}`,
      );
    }
    lines.push(
      `  geometric mean over ${ours.length} documents: all pages ${x2(geomean(pageRatios))} (target ≤ 1.5×), ` +
        `first page ${x2(geomean(firstRatios))}, median page ${x2(geomean(medianRatios))}, opening ${x2(geomean(openRatios))}`,
    );
    console.log(lines.join("\n"));
  });
});
