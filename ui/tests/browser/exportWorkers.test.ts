import { describe, expect, it } from "vitest";
import { PDFDocument, PDFName, PDFRawStream } from "@cantoo/pdf-lib";
import { unzlibSync } from "fflate";
import { loadPdfExporter } from "../../export";
import type { Book, Page, Stroke } from "../../store";

const book: Book = { id: "b1", title: "满页手写", coverColor: "#000000", createdAt: 0, updatedAt: 0, lastPageOrder: 0, pageCount: 3 };
const pages: Page[] = [0, 1, 2].map((order) => ({ id: `p${order}`, bookId: "b1", order, kind: "blank", pattern: "plain", width: 794, height: 1123 }));
// Enough ink per page that its content stream goes to a compression worker.
const strokes = (pageId: string): Stroke[] =>
  Array.from({ length: 60 }, (_, s) => ({
    id: `${pageId}_${s}`, pageId, tool: "pen", color: "#1F3A5F", width: 3, createdAt: s,
    points: Array.from({ length: 80 }, (_, k) => ({ x: 0.1 + k * 0.01, y: 0.05 + s * 0.02 + Math.sin(k / 6) * 0.01, p: 0.5 })),
  }));

describe("PDF export in the browser", () => {
  it("compresses large ink streams in workers into streams that inflate to the ink", async () => {
    const { exportBookPdf } = await loadPdfExporter();
    const result = await exportBookPdf(book, pages, { range: "all", currentIndex: 0, ink: true }, {
      getAsset: async () => undefined,
      listStrokes: async (id) => strokes(id),
    });
    const doc = await PDFDocument.load(new Uint8Array(await result.blob.arrayBuffer()));
    for (const page of doc.getPages()) {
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
    }
  });
});
