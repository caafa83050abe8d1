// Importing a 300-page PDF as a new book, against a bare pdf.js loop that opens
// the same bytes and reads every page's size, measured in the same run.
import { describe, it } from "vitest";
import { GlobalWorkerOptions, getDocument } from "pdfjs-dist";
import { importAsNewBook } from "../ui/import";
import { pdfWorkerUrl } from "../ui/render";
import { listPages } from "../ui/store";
import { writePdf } from "./pdfWriter";

const PAGES = 300;
const RUNS = 7;

// Pages with a few hundred vector strokes each and some varying sizes, so
// the file is several megabytes like a real scanned-free document.
function makeBigPdf(pages: number): Uint8Array {
  return writePdf(
    Array.from({ length: pages }, (_, i) => {
      const [width, height] = i % 10 === 9 ? [842, 595] : [595, 842];
      let content = "0.2 0.25 0.3 RG 0.6 w\n";
      for (let line = 0; line < 400; line++) {
        const y = 40 + ((line * 7 + i) % (height - 80));
        const x = 40 + ((line * 13) % 200);
        content += `${x} ${y} m ${x + 120 + (line % 37) * 5} ${y + (line % 3)} l S\n`;
      }
      return { width, height, rotate: i % 50 === 49 ? 90 : 0, content };
    }),
  );
}

async function bareLoop(file: File): Promise<number> {
  // The bare loop also has to get the bytes out of the file first.
  const data = new Uint8Array(await file.arrayBuffer());
  const task = getDocument({ data });
  const doc = await task.promise;
  let area = 0;
  for (let p = 1; p <= doc.numPages; p++) {
    const { width, height } = (await doc.getPage(p)).getViewport({ scale: 1 });
    area += width * height;
  }
  await task.destroy();
  return area;
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const ms = (v: number) => `${v.toFixed(0)} ms`;

describe("import benchmark", () => {
  it(`imports a ${PAGES}-page PDF`, async () => {
    GlobalWorkerOptions.workerSrc = pdfWorkerUrl;
    const bytes = makeBigPdf(PAGES);
    const file = new File([bytes as BlobPart], "基准测试.pdf", { type: "application/pdf" });

    // Warm the worker and the database so neither run pays for start-up.
    await bareLoop(file);
    await importAsNewBook([new File([bytes as BlobPart], "warm.pdf", { type: "application/pdf" })]);

    const bare: number[] = [];
    const ours: number[] = [];
    let reads = 0;
    let detached = true;
    for (let run = 0; run < RUNS; run++) {
      // Alternate the order so neither side always runs on a warmer worker.
      const order = run % 2 === 0 ? ["bare", "ours"] : ["ours", "bare"];
      for (const which of order) {
        const t = performance.now();
        if (which === "bare") {
          await bareLoop(file);
          bare.push(performance.now() - t);
        } else {
          const read = Blob.prototype.arrayBuffer;
          const buffers: ArrayBuffer[] = [];
          Blob.prototype.arrayBuffer = async function (this: Blob) {
            const buffer = await read.call(this);
            buffers.push(buffer);
            return buffer;
          };
          let bookId: string;
          try {
            bookId = await importAsNewBook([file]);
          } finally {
            Blob.prototype.arrayBuffer = read;
          }
          ours.push(performance.now() - t);
          reads = Math.max(reads, buffers.length);
          // pdf.js transfers the buffer it is given to its worker, leaving it empty here.
          detached &&= buffers.every((b) => b.byteLength === 0);
          const pages = await listPages(bookId);
          if (pages.length !== PAGES) throw new Error(`expected ${PAGES} pages, got ${pages.length}`);
        }
      }
    }

    const b = median(bare);
    const o = median(ours);
    console.log(
      [
        `import benchmark, ${PAGES}-page PDF of ${(bytes.length / 1048576).toFixed(1)} MB, median of ${RUNS}`,
        `  bare pdf.js: open + every page size   ${ms(b)}`,
        `  importAsNewBook (cover, store, pages) ${ms(o)}  (${(o / b).toFixed(2)}× bare; target ≤ 1.3×)`,
        `  file bytes read into memory per import: ${reads} time(s); handed to pdf.js by transfer: ${detached ? "yes" : "no"}`,
        `  runs: bare ${bare.map(ms).join(", ")}`,
        `        ours ${ours.map(ms).join(", ")}`,
      ].join("\n"),
    );
  });
});
