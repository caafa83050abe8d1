import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import type { Asset, Book, Page, Stroke } from "../store";
import { outlineForStroke, PAGE_SCALE } from "../ink";

// pdf.js needs a newer Node than the unit tests run on; the exporter only uses
// the blank sheet geometry from the renderers.
vi.mock("../render", async () => await import("../render/blank"));

const { exportBookPdf, exportFileName, lockedPdfText, missingSourceNote, ExportCancelled } = await import("./exportPdf");

const fixtures = join(__dirname, "../tests/fixtures");
let dir: string;
let fontsPdf: Uint8Array;

// A page with embedded (subset) Helvetica text and a blue bar under the text line.
const fontsPs = `<< /PageSize [400 300] >> setpagedevice
0 setgray /Helvetica findfont 40 scalefont setfont 30 200 moveto (Embedded text) show
0 0 1 setrgbcolor 30 40 moveto 340 0 rlineto 0 30 rlineto -340 0 rlineto closepath fill
showpage
`;

beforeAll(() => {
  dir = mkdtempSync(join(tmpdir(), "pennark-export-"));
  writeFileSync(join(dir, "fonts.ps"), fontsPs);
  execFileSync("gs", [
    "-q", "-dBATCH", "-dNOPAUSE", "-dSAFER", "-sDEVICE=pdfwrite", "-dPDFSETTINGS=/prepress",
    "-dEmbedAllFonts=true", "-dSubsetFonts=true", "-dAutoRotatePages=/None",
    `-sOutputFile=${join(dir, "fonts.pdf")}`, "-c", "<</NeverEmbed []>> setdistillerparams", "-f", join(dir, "fonts.ps"),
  ]);
  fontsPdf = new Uint8Array(readFileSync(join(dir, "fonts.pdf")));
});
afterAll(() => { if (!process.env.KEEP_EXPORT) rmSync(dir, { recursive: true, force: true }); });

function asset(id: string, bytes: Uint8Array, mime: string): Asset {
  return { id, blob: new Blob([bytes as BlobPart], { type: mime }), mime, name: id, size: bytes.length };
}
const fixture = (name: string) => new Uint8Array(readFileSync(join(fixtures, name)));

const book: Book = { id: "book_1", title: "读书/笔记", coverColor: "#000000", createdAt: 1, updatedAt: 1, lastPageOrder: 0, pageCount: 5 };
const pages: Page[] = [
  { id: "p1", bookId: "book_1", order: 0, kind: "pdf", assetId: "fonts", pdfPage: 1, width: 400, height: 300 },
  // three.pdf's third page is 400 × 300 with /Rotate 90: shown 300 × 400.
  { id: "p2", bookId: "book_1", order: 1, kind: "pdf", assetId: "three", pdfPage: 3, width: 300, height: 400 },
  { id: "p3", bookId: "book_1", order: 2, kind: "image", assetId: "png", width: 40, height: 30 },
  { id: "p4", bookId: "book_1", order: 3, kind: "blank", pattern: "ruled", width: 794, height: 1123 },
  { id: "p5", bookId: "book_1", order: 4, kind: "image", assetId: "gone", width: 200, height: 100 },
];

const line = (y: number, x0: number, x1: number, n = 20) =>
  Array.from({ length: n }, (_, i) => ({ x: x0 + ((x1 - x0) * i) / (n - 1), y, p: 0.5 }));
const stroke = (id: string, pageId: string, tool: Stroke["tool"], color: string, width: number, points: Stroke["points"]): Stroke => ({
  id, pageId, tool, color, width, points, createdAt: 1,
});
const strokes: Record<string, Stroke[]> = {
  // A black pen line across white paper, and a yellow highlighter over the blue bar and beside it.
  p1: [
    stroke("s1", "p1", "pen", "#000000", 12, line(0.3, 0.1, 0.9)),
    stroke("s2", "p1", "highlighter", "#FFFF00", 4, line(0.6, 0.2, 0.95)),
  ],
  // Near the top-left corner as the page is shown.
  p2: [stroke("s3", "p2", "pen", "#FF0000", 20, line(0.1, 0.05, 0.2, 5))],
  p5: [stroke("s5", "p5", "pen", "#000000", 30, line(0.25, 0.2, 0.8))],
};

const source = (assets: Asset[]) => ({
  getAsset: async (id: string) => assets.find((a) => a.id === id),
  listStrokes: async (pageId: string) => strokes[pageId] ?? [],
});
const allAssets = () => [asset("fonts", fontsPdf, "application/pdf"), asset("three", fixture("three.pdf"), "application/pdf"), asset("png", fixture("b.png"), "image/png")];

async function writeExport(result: { blob: Blob }, name: string): Promise<string> {
  const path = join(dir, name);
  writeFileSync(path, new Uint8Array(await result.blob.arrayBuffer()));
  return path;
}

/** Renders one page at 72 dpi (one pixel per point) and reads the PPM. */
function renderPage(path: string, page: number, dpi = 72) {
  const base = join(dir, `r${page}`);
  execFileSync("pdftoppm", ["-r", String(dpi), "-f", String(page), "-l", String(page), "-singlefile", path, base]);
  const data = readFileSync(`${base}.ppm`);
  const header = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(data.subarray(0, 40).toString("latin1"))!;
  const width = Number(header[1]);
  const height = Number(header[2]);
  const offset = header[0].length;
  return {
    width,
    height,
    at(x: number, y: number): [number, number, number] {
      const i = offset + (Math.floor(y) * width + Math.floor(x)) * 3;
      return [data[i], data[i + 1], data[i + 2]];
    },
  };
}

function inside(polygon: { x: number; y: number }[], x: number, y: number): boolean {
  let hit = false;
  for (let i = 0, j = polygon.length - 1; i < polygon.length; j = i++) {
    const a = polygon[i];
    const b = polygon[j];
    if (a.y > y !== b.y > y && x < ((b.x - a.x) * (y - a.y)) / (b.y - a.y) + a.x) hit = !hit;
  }
  return hit;
}

function distanceToEdge(polygon: { x: number; y: number }[], x: number, y: number): number {
  let best = Infinity;
  for (let i = 0, j = polygon.length - 1; i < polygon.length; j = i++) {
    const a = polygon[j];
    const b = polygon[i];
    const dx = b.x - a.x;
    const dy = b.y - a.y;
    const t = Math.max(0, Math.min(1, ((x - a.x) * dx + (y - a.y) * dy) / (dx * dx + dy * dy || 1)));
    best = Math.min(best, Math.hypot(x - (a.x + t * dx), y - (a.y + t * dy)));
  }
  return best;
}

function pdfinfo(path: string): string {
  return execFileSync("pdfinfo", ["-f", "1", "-l", "99", path]).toString();
}

describe("exportBookPdf", () => {
  it("keeps PDF pages as they are, draws image and blank pages, and notes a missing file", async () => {
    const progress: number[] = [];
    const result = await exportBookPdf(book, pages, { range: "all", currentIndex: 0, ink: true }, source(allAssets()), (n) => progress.push(n));
    expect(progress).toEqual([1, 2, 3, 4, 5]);
    expect(result.fileName).toBe("读书_笔记.pdf");
    expect(result.notes).toEqual([missingSourceNote(5)]);
    const path = await writeExport(result, "all.pdf");

    const info = pdfinfo(path);
    expect(info).toMatch(/Pages:\s+5/);
    expect(info).toMatch(/Page\s+1 size:\s+400 x 300 pts/);
    expect(info).toMatch(/Page\s+2 size:\s+400 x 300 pts/);
    expect(info).toMatch(/Page\s+2 rot:\s+90/);
    // Blank and image pages are sized in CSS pixels: 96 to the inch, so A4 stays A4.
    expect(info).toMatch(/Page\s+3 size:\s+30 x 22.5 pts/);
    expect(info).toMatch(/Page\s+4 size:\s+595.5 x 842.25 pts/);
    expect(info).toMatch(/Page\s+5 size:\s+150 x 75 pts/);

    // The original font is still there and embedded: the page was copied, not rasterised.
    const fonts = execFileSync("pdffonts", ["-f", "1", "-l", "1", path]).toString();
    expect(fonts).toMatch(/\+Helvetica\s+Type 1C\s+\S+\s+yes/);
    const text = execFileSync("pdftotext", ["-f", "1", "-l", "1", path, "-"]).toString();
    expect(text).toContain("Embedded text");

    // The image page is the image; the ruled page has its lines.
    const image = renderPage(path, 3);
    expect(image.at(20, 15)).toEqual([0xb5, 0x44, 0x3a]);
    // At 96 dpi one pixel is one page unit: the first rule lies 26 units from the top.
    const ruled = renderPage(path, 4, 96);
    const ruleRow = [25, 26, 27].map((y) => ruled.at(400, y));
    expect(ruleRow.some(([r, g, b]) => r < 250 && g < 245 && b < 235)).toBe(true);
    expect(ruled.at(400, 43)).toEqual([255, 255, 255]);
  });

  it("exports a page whose file is not named as the ruled sheet the reader shows", async () => {
    const unnamed: Page[] = [
      { id: "q1", bookId: "book_1", order: 0, kind: "pdf", width: 794, height: 1123 },
      { id: "q2", bookId: "book_1", order: 1, kind: "image", width: 794, height: 1123 },
    ];
    const result = await exportBookPdf(book, unnamed, { range: "all", currentIndex: 0, ink: false }, source(allAssets()));
    expect(result.notes).toEqual([]);
    const path = await writeExport(result, "unnamed.pdf");
    // One pixel per page unit (a PDF page's units are points, an image page's CSS pixels): the first rule at 26.
    for (const [n, dpi] of [[1, 72], [2, 96]]) {
      const ruled = renderPage(path, n, dpi);
      const ruleRow = [25, 26, 27].map((y) => ruled.at(400, y));
      expect(ruleRow.some(([r, g, b]) => r < 250 && g < 245 && b < 235), `page ${n}`).toBe(true);
    }
  });

  it("draws each stroke's outline where the canvas fills it", async () => {
    const result = await exportBookPdf(book, pages, { range: "all", currentIndex: 0, ink: true }, source(allAssets()));
    const path = await writeExport(result, "ink.pdf");
    const page = renderPage(path, 1);
    const pen = strokes.p1[0];
    // Page units → points: the page is 400 pt wide.
    const toPt = 400 / PAGE_SCALE;
    const polygon = outlineForStroke(pen).map((v) => ({ x: v.x * toPt, y: v.y * toPt }));
    let checked = 0;
    for (let y = 104; y < 140; y++) {
      for (let x = 20; x < 380; x++) {
        const cx = x + 0.5;
        const cy = y + 0.5;
        // Edge pixels are anti-aliased and the traced curves round the polygon's corners: skip 2 pt each side.
        if (distanceToEdge(polygon, cx, cy) < 2) continue;
        const [r] = page.at(x, y);
        expect(r < 60, `pixel ${x},${y}`).toBe(inside(polygon, cx, cy));
        checked++;
      }
    }
    expect(checked).toBeGreaterThan(2000);
  });

  it("writes plain PDF numbers for ink far off the page, not finite or tiny, and still draws the rest", async () => {
    const sheet: Page = { id: "px", bookId: "book_1", order: 0, kind: "blank", pattern: "plain", width: 794, height: 1123 };
    const across = line(0.5, 0.1, 0.9);
    const odd: Stroke[] = [
      stroke("s1", "px", "pen", "#000000", 20, [...across.slice(0, 10), { x: 1e30, y: 0.5, p: 0.5 }, ...across.slice(10)]),
      stroke("s2", "px", "pen", "#000000", 4, [{ x: -1e30, y: -1e30, p: 0.5 }, { x: 0.2, y: 1e30, p: 0.5 }]),
      stroke("s3", "px", "pen", "#000000", 4, [{ x: NaN, y: 0.2, p: 0.5 }, { x: 0.3, y: 0.2, p: NaN }, { x: 0.1, y: Infinity, p: 0.5 }]),
      stroke("s4", "px", "pen", "#000000", 4, [{ x: 1e-7, y: 1e-7, p: 1e-7 }, { x: 0.2, y: 1e-7, p: 0.5 }]),
    ];
    const result = await exportBookPdf(book, [sheet], { range: "all", currentIndex: 0, ink: true }, { ...source([]), listStrokes: async () => odd });
    const path = await writeExport(result, "odd-numbers.pdf");
    expect(execFileSync("qpdf", ["--check", path]).toString()).toMatch(/No syntax or stream encoding errors/);
    // Every operand of every content stream: an integer or a plain decimal.
    const plain = join(dir, "odd-numbers.qdf.pdf");
    execFileSync("qpdf", ["--qdf", "--object-streams=disable", path, plain]);
    const text = readFileSync(plain, "latin1");
    const contents = [...text.matchAll(/stream\n([\s\S]*?)endstream/g)].map((m) => m[1]).filter((c) => / [mlc]\n/.test(c));
    expect(contents.length).toBeGreaterThan(0);
    for (const content of contents) {
      const numbers = content.split(/\s+/).filter((t) => /^[-+.\d]|^NaN|^Infinity/.test(t));
      for (const token of numbers) expect(token).toMatch(/^-?\d+(\.\d+)?$/);
    }
    // The pen line across the middle is there (the page is 794 px = 595.5 pt wide).
    const page = renderPage(path, 1);
    expect(page.at(595.5 * 0.5, 595.5 * 0.5)[0]).toBeLessThan(60);
  });

  it("blends highlighters by multiplying at the canvas's alpha", async () => {
    const result = await exportBookPdf(book, pages, { range: "current", currentIndex: 0, ink: true }, source(allAssets()));
    const page = renderPage(await writeExport(result, "hl.pdf"), 1);
    // y = 0.6 page widths = 240 pt from the top: over the blue bar (pdf y 40…70 → 230…260 from the top).
    const [r, g, b] = page.at(200, 243);
    // Multiply: 0.45 × blue + 0.55 × (blue × yellow) = (0, 0, 115); plain alpha would give (140, 140, 115).
    expect(r).toBeLessThan(20);
    expect(g).toBeLessThan(20);
    expect(b).toBeGreaterThan(95);
    expect(b).toBeLessThan(135);
    // Beside the bar, over white paper, the yellow shows through.
    const [wr, wg, wb] = page.at(375, 243);
    expect(wr).toBeGreaterThan(240);
    expect(wg).toBeGreaterThan(240);
    expect(wb).toBeGreaterThan(95);
    expect(wb).toBeLessThan(135);
  });

  it("puts ink on a rotated page where the reader shows it", async () => {
    const result = await exportBookPdf(book, pages, { range: "current", currentIndex: 1, ink: true }, source(allAssets()));
    const page = renderPage(await writeExport(result, "rot.pdf"), 1);
    expect([page.width, page.height]).toEqual([300, 400]);
    // The stroke runs at y = 0.1 page widths (30 pt) from x = 15 to 60 pt.
    const [r, g, b] = page.at(40, 30);
    expect(r).toBeGreaterThan(200);
    expect(g).toBeLessThan(60);
    expect(b).toBeLessThan(60);
    // The opposite corner has no red ink.
    const [r2, g2] = page.at(260, 370);
    expect(r2 > 200 && g2 < 60).toBe(false);
  });

  it("leaves the ink out when asked and exports only the current page", async () => {
    const result = await exportBookPdf(book, pages, { range: "current", currentIndex: 0, ink: false }, source(allAssets()));
    expect(result.pageCount).toBe(1);
    const path = await writeExport(result, "plain.pdf");
    expect(pdfinfo(path)).toMatch(/Pages:\s+1/);
    expect(renderPage(path, 1).at(200, 120)).toEqual([255, 255, 255]);
  });

  it.each([
    ["locked.pdf", "locked"],
    ["damaged.pdf", "damaged"],
  ])("refuses a book whose PDF is %s", async (name) => {
    const assets = [asset("fonts", fixture(name), "application/pdf")];
    await expect(exportBookPdf(book, pages.slice(0, 1), { range: "all", currentIndex: 0, ink: true }, source(assets))).rejects.toThrow(lockedPdfText(1));
  });

  // Cut where a copy stopped early; the PDF library alone would recover the pages it can.
  it.each([25, 50, 90, 98])("refuses a PDF cut to %i %% of its length, naming the page", async (percent) => {
    const cut = (bytes: Uint8Array) => bytes.slice(0, Math.floor((bytes.length * percent) / 100));
    const assets = [asset("fonts", cut(fontsPdf), "application/pdf"), asset("three", cut(fixture("three.pdf")), "application/pdf")];
    await expect(exportBookPdf(book, pages.slice(0, 1), { range: "all", currentIndex: 0, ink: true }, source(assets))).rejects.toThrow(lockedPdfText(1));
    await expect(exportBookPdf(book, pages.slice(1, 2), { range: "all", currentIndex: 0, ink: true }, source(assets))).rejects.toThrow(lockedPdfText(1));
    await expect(exportBookPdf(book, pages, { range: "current", currentIndex: 1, ink: true }, source(assets))).rejects.toThrow(lockedPdfText(2));
  });

  it("refuses a PDF that ends whole but lacks a font its page refers to", async () => {
    const { PDFDocument, PDFName, PDFDict, PDFRef } = await import("@cantoo/pdf-lib");
    const doc = await PDFDocument.load(fontsPdf);
    const fonts = doc.getPage(0).node.Resources()!.lookup(PDFName.of("Font"), PDFDict);
    const [, fontRef] = fonts.entries()[0];
    if (!(fontRef instanceof PDFRef)) throw new Error("the font is not an indirect object");
    doc.context.delete(fontRef);
    const assets = [asset("fonts", await doc.save(), "application/pdf")];
    await expect(exportBookPdf(book, pages.slice(0, 1), { range: "all", currentIndex: 0, ink: true }, source(assets))).rejects.toThrow(lockedPdfText(1));
  });

  it("refuses a PDF whose page count the reader sees differently", async () => {
    // Right for the first file, one page short for the second (page 2 of the book).
    const counted = { ...source(allAssets()), pdfPageCount: async (file: Blob) => (file.size === fontsPdf.length ? 1 : 2) };
    await expect(exportBookPdf(book, pages, { range: "all", currentIndex: 0, ink: true }, counted)).rejects.toThrow(lockedPdfText(2));
  });

  it("stops when cancelled", async () => {
    const controller = new AbortController();
    const run = exportBookPdf(book, pages, { range: "all", currentIndex: 0, ink: true }, source(allAssets()), (n) => {
      if (n === 2) controller.abort();
    }, controller.signal);
    await expect(run).rejects.toBeInstanceOf(ExportCancelled);
  });
});

describe("exportFileName", () => {
  it.each([
    ["讲义", "讲义.pdf"],
    ['a/b\\c:d*e?f"g<h>i|j', "a_b_c_d_e_f_g_h_i_j.pdf"],
    ["..\u0001x", "_x.pdf"],
    ["  ", "未命名.pdf"],
  ])("%j → %s", (title, expected) => {
    expect(exportFileName(title)).toBe(expected);
  });
});
