// pdf.js as the program calls it (shared worker, resource files,
// `renderPdfPage` at the reader's width of 1306 CSS px, density 1, into the
// canvases a page view hands back as it shows page after page) beside
// poppler (GLib binding with cairo, one Python process) on the same pages of
// real documents, in the same run. Up to eight pages spread through each
// document; the ratio is pdf.js time ÷ poppler time.
//
// A page's time ends when its pixels exist: the browser rasterises a canvas's
// drawing later (when it is shown or read), so each page is read back once;
// cairo's time includes its rasterising too. The whole set runs ROUNDS times,
// every document opened anew each time, on both sides: the first round is a
// session's first documents (the script engine has not yet compiled pdf.js's
// hot paths), the later ones the steady state. Poppler runs right after each
// round of pdf.js, since this machine's speed drifts by a third over a run.
//   npx vitest run --config bench/browser.config.ts bench/poppler.browser.bench.ts
import { describe, it } from "vitest";
import { commands } from "vitest/browser";
import { pdfDocumentFor, recycleCanvas, releasePdfDocument, renderPdfPage, takeCanvas } from "../ui/render";
import type { PopplerTimes } from "./popplerCommands";
import { writePdf } from "./pdfWriter";

const WIDTH = 1306;
const PAGES_PER_DOC = 8;
const ROUNDS = 5;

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

interface Run {
  file: string;
  openMs: number;
  pageMs: number[];
  pages: number[];
}

interface Ratios {
  pages: number;
  first: number;
  median: number;
  open: number;
}

function ratios(ours: Run[], theirs: PopplerTimes[]): Ratios[] {
  return ours.map((a, i) => {
    const b = theirs[i]!;
    return {
      pages: sum(a.pageMs) / sum(b.pageMs),
      first: a.pageMs[0]! / b.pageMs[0]!,
      median: median(a.pageMs) / median(b.pageMs),
      open: a.openMs / b.openMs,
    };
  });
}

function summary(per: Ratios[]): Ratios {
  return {
    pages: geomean(per.map((r) => r.pages)),
    first: geomean(per.map((r) => r.first)),
    median: geomean(per.map((r) => r.median)),
    open: geomean(per.map((r) => r.open)),
  };
}

describe("pdf.js beside poppler", () => {
  it("draws the same pages of real documents", async () => {
    // What the program has done before the first book opens: pdf.js loaded, its worker started.
    const warm = performance.now();
    await pdfDocumentFor("bench_warm", new Blob([writePdf([{ width: 100, height: 100, content: "" }]) as BlobPart]));
    const warmMs = performance.now() - warm;

    const files = await commands.benchDocuments();
    const contents = await Promise.all(files.map(async (file) => bytesOf(await commands.documentBytes(file))));
    const rounds: Run[][] = [];
    const theirs: PopplerTimes[][] = [];
    for (let round = 0; round < ROUNDS; round++) {
      const ours: Run[] = [];
      for (const [index, file] of files.entries()) {
        const id = `bench_doc_${round}_${index}`;
        const blob = new Blob([contents[index]! as BlobPart], { type: "application/pdf" });
        const t0 = performance.now();
        const doc = await pdfDocumentFor(id, blob);
        const openMs = performance.now() - t0;
        const pages = spread(doc.numPages);
        const pageMs: number[] = [];
        let shown: HTMLCanvasElement | null = null;
        for (const page of pages) {
          const t = performance.now();
          const canvas = takeCanvas(WIDTH);
          await renderPdfPage(doc, page, canvas, WIDTH, 1);
          // The pixels themselves: the drawing is rasterised when first read.
          canvas.getContext("2d")!.getImageData(0, 0, 1, 1);
          pageMs.push(performance.now() - t);
          if (shown) recycleCanvas(shown);
          shown = canvas;
        }
        if (shown) recycleCanvas(shown);
        releasePdfDocument(id);
        ours.push({ file, openMs, pageMs, pages });
      }
      rounds.push(ours);
      // Poppler right after, so both meet the machine in the same state: a new
      // process drawing the set twice; its first pass matches pdf.js's first
      // round, its second (documents opened anew) the later ones.
      const passes = await commands.popplerTimes(
        WIDTH,
        ours.map(({ file, pages }) => ({ file, pages })),
        2,
      );
      theirs.push(passes[round === 0 ? 0 : 1]!);
    }

    const perRound = rounds.map((ours, r) => ratios(ours, theirs[r]!));
    const lines = [
      `pdf.js (Chromium) beside poppler (GLib + cairo), ${WIDTH} px wide, up to ${PAGES_PER_DOC} pages per document, ` +
        `${ROUNDS} rounds; pdf.js loaded and its worker started first in ${warmMs.toFixed(0)} ms`,
      "  first round:",
      "  document                          pages   open ms (pdf.js / poppler)   first page ms   median page ms   all pages",
    ];
    for (const [i, a] of rounds[0]!.entries()) {
      const b = theirs[0]![i]!;
      const name = a.file.split("/").pop()!;
      lines.push(
        `  ${name.padEnd(32)} ${String(a.pages.length).padStart(5)}   ${f0(a.openMs)} / ${f0(b.openMs)}              ` +
          `${f0(a.pageMs[0]!)} / ${f0(b.pageMs[0]!)}   ${f0(median(a.pageMs))} / ${f0(median(b.pageMs))}      ` +
          `${x2(perRound[0]![i]!.pages)}`,
      );
    }
    lines.push(`  geometric mean over ${files.length} documents, per round (target ≤ 1.5× for all pages):`);
    for (const [r, per] of perRound.entries()) {
      const s = summary(per);
      const totals = `${sum(rounds[r]!.flatMap((d) => d.pageMs)).toFixed(0)} / ${sum(theirs[r]!.flatMap((d) => d.pageMs)).toFixed(0)} ms`;
      lines.push(
        `    round ${r + 1}: all pages ${x2(s.pages)}, first page ${x2(s.first)}, median page ${x2(s.median)}, ` +
          `opening ${x2(s.open)}; every page drawn in ${totals} (pdf.js / poppler)`,
      );
    }
    const later = perRound.slice(1).map((per) => summary(per).pages);
    lines.push(`  all pages: first round ${x2(summary(perRound[0]!).pages)}, later rounds median ${x2(median(later))}`);
    console.log(lines.join("\n"));
  });
});
