import { describe, expect, it } from "vitest";
import { PDFDocument, PDFName, PDFRawStream } from "@cantoo/pdf-lib";
import { unzlibSync } from "fflate";
import { loadPdfExporter } from "../../export";
import { inkContent } from "../../export/inkPaths";
import type { Book, Page, Stroke } from "../../store";

const book: Book = { id: "b1", title: "满页手写", coverColor: "#000000", createdAt: 0, updatedAt: 0, lastPageOrder: 0, pageCount: 40 };
// More pages than the workers are sent at once, so the page's thread writes some of them too.
const pages: Page[] = Array.from({ length: 40 }, (_, order) => ({ id: `p${order}`, bookId: "b1", order, kind: "blank", pattern: "plain", width: 794, height: 1123 }));
// Enough ink per page that its content stream goes to a compression worker.
const strokes = (pageId: string): Stroke[] =>
  Array.from({ length: 60 }, (_, s) => ({
    id: `${pageId}_${s}`, pageId, tool: "pen", color: "#1F3A5F", width: 3, createdAt: s,
    points: Array.from({ length: 80 }, (_, k) => ({ x: 0.1 + k * 0.01, y: 0.05 + s * 0.02 + Math.sin(k / 6) * 0.01, p: 0.5 })),
  }));

describe("PDF export in the browser", () => {
  it("compresses large ink streams in workers into streams that inflate to the ink the page's thread writes", async () => {
    const { exportBookPdf } = await loadPdfExporter();
    const result = await exportBookPdf(book, pages, { range: "all", currentIndex: 0, ink: true }, {
      getAsset: async () => undefined,
      listStrokes: async (id) => strokes(id),
    });
    const doc = await PDFDocument.load(new Uint8Array(await result.blob.arrayBuffer()));
    // Blank pages are sized in CSS pixels: 794 × 1123 is 595.5 × 842.25 pt.
    const frame = { left: 0, bottom: 0, right: 595.5, top: 842.25, rotation: 0 };
    for (const [at, page] of doc.getPages().entries()) {
      const contents = page.node.Contents()!;
      const refs = "asArray" in contents ? (contents as unknown as { asArray(): unknown[] }).asArray() : [contents];
      const texts = refs.map((ref) => {
        const stream = doc.context.lookup(ref as never) as PDFRawStream;
        expect(stream.dict.get(PDFName.of("Filter"))?.toString()).toBe("/FlateDecode");
        return new TextDecoder().decode(unzlibSync(stream.contents));
      });
      const ink = texts.find((t) => t.includes(" rg\n"))!;
      expect(ink.length).toBeGreaterThan(8 << 10);
      expect(ink.match(/\nf\n/g)).toHaveLength(60);
      expect(ink).toBe(new TextDecoder().decode(inkContent(strokes(`p${at}`), frame, "PkHighlighter")));
    }
  });
});
