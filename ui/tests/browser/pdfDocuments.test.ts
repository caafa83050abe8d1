// How open PDF documents use the machine: one pdf.js worker for all of them,
// idle documents closed and opened again on demand, deleted books' documents
// released, and renders nobody waits for any more stopped.
import { afterAll, describe, expect, it, vi } from "vitest";
import {
  CLOSE_AFTER_MS,
  RenderSuperseded,
  closeIdlePdfDocuments,
  openPdfDocumentCount,
  pdfDocumentFor,
  closePdfText,
  pdfPageText,
  releasePdfText,
  releaseDeletedPdfDocuments,
  renderPdfPage,
  rendererFor,
} from "../../render";
import { importAsNewBook } from "../../import";
import { deleteBook, getAsset, listPages, sourceOf } from "../../store";
import { fixtureBytes, fixtureFile, makePdf } from "./fixtures";
import { writePdf } from "../../../bench/pdfWriter";

// Installed before this file opens its first document, so every worker pdf.js starts is counted.
const started: Worker[] = [];
class CountedWorker extends Worker {
  constructor(url: string | URL, options?: WorkerOptions) {
    super(url, options);
    started.push(this);
  }
}
vi.stubGlobal("Worker", CountedWorker);
afterAll(() => {
  vi.unstubAllGlobals();
});

const pdfBlob = (bytes: Uint8Array) => new Blob([bytes as BlobPart], { type: "application/pdf" });
let counter = 0;
const freshId = () => `asset_docs_${++counter}_${Math.random().toString(36).slice(2)}`;

// A 48 MiB PDF of two pages that counts the bytes read from it.
function bigCountedPdf() {
  let read = 0;
  class CountingBlob extends Blob {
    override slice(start?: number, end?: number, type?: string): Blob {
      const part = super.slice(start, end, type);
      read += part.size;
      return part;
    }
    override arrayBuffer(): Promise<ArrayBuffer> {
      read += this.size;
      return super.arrayBuffer();
    }
  }
  const size = 48 * 1024 * 1024;
  const blob = new CountingBlob([makePdf([[300, 400], [500, 600]], size) as BlobPart], { type: "application/pdf" });
  return { blob, size, read: () => read };
}

describe("open PDF documents", () => {
  it("parses ten documents in one shared worker", async () => {
    const docs = await Promise.all(
      Array.from({ length: 10 }, (_, i) => pdfDocumentFor(freshId(), pdfBlob(makePdf([[300 + i, 400]])))),
    );
    expect(docs.map((d) => d.numPages)).toEqual(Array(10).fill(1));
    console.log(`pdf.js workers after opening 10 PDFs: ${started.length}`);
    expect(started).toHaveLength(1);
  });

  it("draws the first page of a big file from a few of its ranges", async () => {
    const { blob, size, read } = bigCountedPdf();
    const doc = await pdfDocumentFor(freshId(), blob);
    const canvas = document.createElement("canvas");
    await renderPdfPage(doc, 1, canvas, 100);
    expect([doc.numPages, canvas.width, canvas.height]).toEqual([2, 100, 133]);
    expect(read()).toBeGreaterThan(0);
    expect(read()).toBeLessThan(size / 16);
  });

  it("closes documents left unused and opens them again when asked", async () => {
    const id = freshId();
    const blob = pdfBlob(makePdf([[200, 300]]));
    const source = { type: "pdf", assetId: id, page: 1 } as const;
    const asset = { id, blob, mime: "application/pdf", name: "x.pdf", size: blob.size };
    const draw = async () => {
      const canvas = document.createElement("canvas");
      await rendererFor(source).draw(source, asset, { canvas, width: 100, height: 0, dpr: 1 });
      return [canvas.width, canvas.height];
    };
    expect(await draw()).toEqual([100, 150]);
    const open = openPdfDocumentCount();
    closeIdlePdfDocuments(Date.now() + CLOSE_AFTER_MS - 1000);
    expect(openPdfDocumentCount()).toBe(open);
    closeIdlePdfDocuments(Date.now() + CLOSE_AFTER_MS);
    await expect.poll(() => openPdfDocumentCount()).toBe(0);
    expect(await draw()).toEqual([100, 150]);
    expect(openPdfDocumentCount()).toBe(1);
    expect(started).toHaveLength(1);
  });

  it("keeps a failed opening, which fails again without reading the file", async () => {
    const id = freshId();
    const damaged = await fixtureBytes("damaged.pdf");
    await expect(pdfDocumentFor(id, damaged)).rejects.toThrow();
    closeIdlePdfDocuments(Date.now() + 10 * CLOSE_AFTER_MS);
    const read = vi.spyOn(damaged, "arrayBuffer");
    await expect(pdfDocumentFor(id, damaged)).rejects.toThrow();
    expect(read).not.toHaveBeenCalled();
  });

  it("releases the documents of a deleted book", async () => {
    // Documents of the tests above belong to no stored asset: those go first.
    await releaseDeletedPdfDocuments();
    await expect.poll(() => openPdfDocumentCount()).toBe(0);
    const bookId = await importAsNewBook([await fixtureFile("c.pdf")]);
    const [first] = await listPages(bookId);
    expect(await getAsset(first.assetId!)).toBeDefined();
    await releaseDeletedPdfDocuments();
    expect(openPdfDocumentCount()).toBe(1);
    await deleteBook(bookId);
    await releaseDeletedPdfDocuments();
    await expect.poll(() => openPdfDocumentCount()).toBe(0);
    // Should the page still be drawn, it opens again from its bytes.
    expect(sourceOf(first).type).toBe("pdf");
  });

  // Last here: search's own workers would count among the drawing worker's above.
  it("reads the pages' text for search from a few of the file's ranges", async () => {
    const { blob, size, read } = bigCountedPdf();
    const id = freshId();
    const texts = await Promise.all([1, 2].map((n) => pdfPageText(id, blob, n)));
    releasePdfText(id);
    expect(texts.map((t) => t.items)).toEqual([[], []]);
    expect(read()).toBeGreaterThan(0);
    expect(read()).toBeLessThan(size / 8);
  });

  it("keeps the text read when a book's text documents close, finishes the pages under way, and opens them again to read more", async () => {
    // Ranges asked for while `holding` wait until released.
    let holding = false;
    const held: (() => void)[] = [];
    class HoldingBlob extends Blob {
      override slice(start?: number, end?: number): Blob {
        const part = super.slice(start, end);
        if (!holding) return part;
        const buffer = part.arrayBuffer();
        return Object.assign(part, { arrayBuffer: () => new Promise<ArrayBuffer>((resolve) => held.push(() => resolve(buffer))) });
      }
    }
    const blob = new HoldingBlob([await (await fixtureBytes("reading.pdf")).arrayBuffer()]);
    const id = freshId();
    const first = await pdfPageText(id, blob, 1);
    closePdfText(id);
    // The documents open again for the next page, which is under way when they close once more.
    holding = true;
    const during = pdfPageText(id, blob, 2);
    await expect.poll(() => held.length).toBeGreaterThan(0);
    closePdfText(id);
    holding = false;
    for (const release of held) release();
    expect((await during).items.join(" ")).toContain("Opening a file");
    expect(await pdfPageText(id, blob, 1)).toBe(first);
    expect((await pdfPageText(id, blob, 5)).items.join(" ")).toContain("Searching");
    releasePdfText(id);
  });
});

describe("superseded renders", () => {
  // A page of some 60,000 strokes: long enough to be stopped half-way.
  function heavyPdf(): Uint8Array {
    let content = "0.1 0.2 0.3 RG 0.5 w\n";
    for (let i = 0; i < 60_000; i++) {
      const x = (i * 37) % 560;
      const y = (i * 53) % 800;
      content += `${x} ${y} m ${x + 30} ${y + ((i % 7) - 3) * 4} l S\n`;
    }
    return writePdf([{ width: 595, height: 842, content }]);
  }

  it("draws without waiting for animation frames", async () => {
    // The canvas is off screen until the render is done: frames that never come must not hold it up.
    const doc = await pdfDocumentFor(freshId(), pdfBlob(heavyPdf()));
    const frames = vi.fn((_callback: FrameRequestCallback) => 0);
    const realFrames = window.requestAnimationFrame;
    window.requestAnimationFrame = frames;
    try {
      const render = renderPdfPage(doc, 1, document.createElement("canvas"), 1200, 2);
      const hung = new Promise((resolve) => setTimeout(() => resolve("hung"), 10_000));
      await expect(Promise.race([render.then(() => "drawn"), hung])).resolves.toBe("drawn");
    } finally {
      window.requestAnimationFrame = realFrames;
    }
    expect(frames).not.toHaveBeenCalled();
  });

  it("stops a render that is no longer wanted and fails it as superseded", async () => {
    const doc = await pdfDocumentFor(freshId(), pdfBlob(heavyPdf()));
    const full = performance.now();
    await renderPdfPage(doc, 1, document.createElement("canvas"), 1200, 2);
    const fullMs = performance.now() - full;

    // Unwanted before it starts: nothing is drawn.
    await expect(renderPdfPage(doc, 1, document.createElement("canvas"), 1200, 2, () => false)).rejects.toBeInstanceOf(
      RenderSuperseded,
    );
    // Unwanted while it runs: it stops half-way (a finished render would resolve).
    let wanted = true;
    const start = performance.now();
    const render = renderPdfPage(doc, 1, document.createElement("canvas"), 1200, 2, () => wanted);
    setTimeout(() => (wanted = false), Math.min(20, fullMs / 4));
    await expect(render).rejects.toBeInstanceOf(RenderSuperseded);
    console.log(`full render ${fullMs.toFixed(0)} ms; stopped after ${(performance.now() - start).toFixed(0)} ms`);
  });
});
