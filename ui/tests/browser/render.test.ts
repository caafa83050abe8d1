import { afterEach, describe, expect, it, vi } from "vitest";
import {
  KEEP_CANVASES_MS,
  KEPT_BYTES,
  KEPT_CANVASES,
  freeKeptCanvases,
  recycleCanvas,
  takeCanvas,
  pdfCoverThumb,
  pdfDocumentFor,
  pdfPageCount,
  pdfPageSize,
  renderPdfPage,
  rendererFor,
  imageSize,
  type PdfDocument,
} from "../../render";
import type { Asset, PageSource } from "../../store";
import { fixtureBytes } from "./fixtures";

let assetCounter = 0;
function asset(blob: Blob, mime = blob.type): Asset {
  assetCounter += 1;
  return { id: `asset_test_${assetCounter}_${Math.random()}`, blob, mime, name: "x", size: blob.size };
}

function canvas(): HTMLCanvasElement {
  return document.createElement("canvas");
}

/** Alpha of every pixel in column x (or row y), top to bottom. */
function alphaColumn(c: HTMLCanvasElement, x: number): number[] {
  const data = c.getContext("2d")!.getImageData(x, 0, 1, c.height).data;
  return Array.from({ length: c.height }, (_, y) => data[y * 4 + 3]);
}
function alphaRow(c: HTMLCanvasElement, y: number): number[] {
  const data = c.getContext("2d")!.getImageData(0, y, c.width, 1).data;
  return Array.from({ length: c.width }, (_, x) => data[x * 4 + 3]);
}
function paintedIndexes(alphas: number[]): number[] {
  return alphas.flatMap((a, i) => (a > 0 ? [i] : []));
}
function pixel(c: HTMLCanvasElement, x: number, y: number): number[] {
  return Array.from(c.getContext("2d")!.getImageData(x, y, 1, 1).data);
}

async function drawBlank(pattern: string, width: number, height: number, dpr = 1): Promise<HTMLCanvasElement> {
  const c = canvas();
  const source: PageSource = { type: "blank", pattern };
  await rendererFor(source).draw(source, undefined, { canvas: c, width, height, dpr });
  return c;
}

describe("blank pages", () => {
  it("rules 33 one-pixel lines at half-pixel rows for an A4 page", async () => {
    const c = await drawBlank("ruled", 794, 1123);
    expect([c.width, c.height]).toEqual([794, 1123]);
    const rows = paintedIndexes(alphaColumn(c, 400));
    expect(rows).toHaveLength(33);
    // A line centred on y + 0.5 with width 1 fills exactly pixel row y.
    expect(rows.slice(0, 3)).toEqual([26, 60, 94]);
    expect(rows.at(-1)).toBe(1115);
    expect(pixel(c, 400, 26)).toEqual([0xde, 0xd3, 0xc0, 255]);
    // Full width.
    expect(paintedIndexes(alphaRow(c, 26))).toHaveLength(794);
  });

  it("keeps the first ruled line 26 px down at any height", async () => {
    const rows = paintedIndexes(alphaColumn(await drawBlank("ruled", 300, 600), 10));
    expect(rows).toHaveLength(32);
    expect(rows[0]).toBe(26);
    expect(rows.at(-1)).toBe(590);
  });

  it("draws grid lines every 28 px in both directions", async () => {
    const c = await drawBlank("grid", 100, 60);
    expect(paintedIndexes(alphaRow(c, 5))).toEqual([28, 56, 84]);
    expect(paintedIndexes(alphaColumn(c, 5))).toEqual([28, 56]);
    expect(pixel(c, 28, 5)).toEqual([0xe4, 0xda, 0xc8, 255]);
  });

  it("scales the pattern by the pixel density", async () => {
    const c = await drawBlank("grid", 100, 60, 2);
    expect([c.width, c.height]).toEqual([200, 120]);
    // The line at 28.5 CSS px covers device rows 56 and 57.
    expect(paintedIndexes(alphaRow(c, 10))).toEqual([56, 57, 112, 113, 168, 169]);
  });

  it("leaves a plain page clear and draws dots for unknown patterns", async () => {
    const plain = await drawBlank("plain", 100, 100);
    const all = plain.getContext("2d")!.getImageData(0, 0, 100, 100).data;
    expect(all.every((v) => v === 0)).toBe(true);

    const dots = await drawBlank("dots-from-elsewhere", 96, 100);
    expect(pixel(dots, 24, 24)[3]).toBeGreaterThan(0);
    expect(pixel(dots, 48, 72)[3]).toBeGreaterThan(0);
    expect(pixel(dots, 36, 36)[3]).toBe(0);
    // No dot on the right edge: x = 96 is not below the width.
    expect(paintedIndexes(alphaColumn(dots, 95))).toEqual([]);
  });

  it("never makes a canvas smaller than 1 × 1", async () => {
    const c = await drawBlank("ruled", 0, 0.2);
    expect([c.width, c.height]).toEqual([1, 1]);
  });
});

describe("PDF pages", () => {
  it("reads each page's size at scale 1 with its rotation applied", async () => {
    const doc = await pdfDocumentFor(asset(await fixtureBytes("three.pdf")).id, await fixtureBytes("three.pdf"));
    expect(doc.numPages).toBe(3);
    const sizes = [];
    for (let p = 1; p <= 3; p++) sizes.push(await pdfPageSize(doc, p));
    expect(sizes).toEqual([
      { width: 595, height: 842 },
      { width: 612, height: 792 },
      { width: 300, height: 400 },
    ]);
  });

  it("draws at width × density and follows the page's proportions, not the asked height", async () => {
    const bytes = await fixtureBytes("three.pdf");
    const a = asset(bytes, "application/pdf");
    const c = canvas();
    const source: PageSource = { type: "pdf", assetId: a.id, page: 1 };
    await rendererFor(source).draw(source, a, { canvas: c, width: 500, height: 10, dpr: 1.5 });
    expect(c.width).toBe(750);
    expect(c.height).toBe(Math.floor(500 * (842 / 595) * 1.5));
    // The filled block near the bottom-left corner: 20..80 PDF units at 500/595 × 1.5.
    const k = (500 / 595) * 1.5;
    const [r, g, b] = pixel(c, Math.round(50 * k), c.height - Math.round(50 * k));
    expect([r, g, b]).toEqual([51, 77, 128]);
    // No paper of its own: the page element behind the canvas shows the theme's.
    expect(pixel(c, 5, 5)[3]).toBe(0);
  });

  it("returns the drawn size and keeps tiny targets at least 1 × 1", async () => {
    const doc = await pdfDocumentFor(asset(await fixtureBytes("a.pdf")).id, await fixtureBytes("a.pdf"));
    const c = canvas();
    expect(await renderPdfPage(doc, 1, c, 150, 1)).toEqual({ width: 150, height: 200 });
    expect([c.width, c.height]).toEqual([150, 200]);
    await renderPdfPage(doc, 1, c, 0, 1);
    expect([c.width, c.height]).toEqual([1, 1]);
  });

  it("opens a document once per asset id and keeps a failed opening", async () => {
    const good = await fixtureBytes("a.pdf");
    const a = asset(good);
    const first = pdfDocumentFor(a.id, good);
    expect(pdfDocumentFor(a.id, new Blob(["ignored"]))).toBe(first);

    const broken = asset(await fixtureBytes("damaged.pdf"));
    await expect(pdfDocumentFor(broken.id, broken.blob)).rejects.toThrow();
    // Even given good bytes, the asset id stays failed.
    await expect(pdfDocumentFor(broken.id, good)).rejects.toThrow();
  });

  it("fails a draw without its asset", async () => {
    const source: PageSource = { type: "pdf", assetId: "asset_gone", page: 1 };
    await expect(rendererFor(source).draw(source, undefined, { canvas: canvas(), width: 10, height: 10, dpr: 1 })).rejects.toThrow(
      "缺少 PDF 源文件",
    );
  });

  it("makes a JPEG cover of page 1, or none when the page cannot be drawn", async () => {
    const doc = await pdfDocumentFor(asset(await fixtureBytes("three.pdf")).id, await fixtureBytes("three.pdf"));
    const thumb = await pdfCoverThumb(doc, 300);
    expect(thumb).toMatch(/^data:image\/jpeg;base64,/);
    const img = new Image();
    img.src = thumb!;
    await img.decode();
    expect(img.naturalWidth).toBe(Math.floor(300 * Math.min(window.devicePixelRatio || 1, 2)));
    // A JPEG has no transparency: the cover's paper is white, not black.
    const drawn = canvas();
    drawn.width = img.naturalWidth;
    drawn.height = img.naturalHeight;
    drawn.getContext("2d")!.drawImage(img, 0, 0);
    expect(pixel(drawn, 3, 3).slice(0, 3).every((v) => v > 245)).toBe(true);

    const broken = { getPage: () => Promise.reject(new Error("bad page")) } as unknown as PdfDocument;
    expect(await pdfCoverThumb(broken)).toBeUndefined();
  });

  it("counts pages of a picked file and refuses damaged and locked ones", async () => {
    expect(await pdfPageCount(await fixtureBytes("three.pdf"))).toBe(3);
    await expect(pdfPageCount(await fixtureBytes("damaged.pdf"))).rejects.toThrow();
    await expect(pdfPageCount(await fixtureBytes("locked.pdf"))).rejects.toThrow();
    await expect(pdfPageCount(new Blob(["not a pdf at all"]))).rejects.toThrow();
  });
});

describe("image pages", () => {
  afterEach(() => vi.restoreAllMocks());

  async function pngOf(color: string, width = 8, height = 6): Promise<Blob> {
    const c = canvas();
    c.width = width;
    c.height = height;
    const ctx = c.getContext("2d")!;
    ctx.fillStyle = color;
    ctx.fillRect(0, 0, width, height);
    return new Promise((resolve) => c.toBlob((b) => resolve(b!), "image/png"));
  }

  async function draw(a: Asset | undefined, width = 20, height = 10, dpr = 1): Promise<HTMLCanvasElement> {
    const c = canvas();
    const source: PageSource = { type: "image", assetId: a?.id ?? "asset_gone" };
    await rendererFor(source).draw(source, a, { canvas: c, width, height, dpr });
    return c;
  }

  it("reads the natural size and refuses bytes that are no image", async () => {
    expect(await imageSize(await fixtureBytes("b.png"))).toEqual({ width: 40, height: 30 });
    await expect(imageSize(new Blob(["nope"], { type: "image/png" }))).rejects.toThrow("图片读取失败");
  });

  it("stretches the image over the target at its density", async () => {
    const c = await draw(asset(await pngOf("#ff0000")), 20, 10, 1.5);
    expect([c.width, c.height]).toEqual([30, 15]);
    expect(pixel(c, 0, 0)).toEqual([255, 0, 0, 255]);
    expect(pixel(c, 29, 14)).toEqual([255, 0, 0, 255]);
  });

  it("fails without its asset, and with bytes that decode nowhere", async () => {
    await expect(draw(undefined)).rejects.toThrow("缺少图片源文件");
    await expect(draw(asset(new Blob(["nope"], { type: "image/png" })))).rejects.toThrow("图片解码失败");
  });

  it("falls back to an image element when bitmap decoding fails", async () => {
    vi.spyOn(window, "createImageBitmap").mockRejectedValue(new Error("no bitmaps here"));
    const c = await draw(asset(await pngOf("#00ff00")));
    expect(pixel(c, 10, 5)).toEqual([0, 255, 0, 255]);
  });

  it("draws through the image element when the cached bitmap was already released", async () => {
    const real = window.createImageBitmap.bind(window);
    vi.spyOn(window, "createImageBitmap").mockImplementation(async (src: ImageBitmapSource) => {
      const bitmap = await real(src);
      bitmap.close();
      return bitmap;
    });
    const c = await draw(asset(await pngOf("#ffff00")));
    expect(pixel(c, 10, 5)).toEqual([255, 255, 0, 255]);
  });

  it("evicts the first decoded bitmap on the 13th distinct image, even after a hit", async () => {
    const decode = vi.spyOn(window, "createImageBitmap");
    const blob = await pngOf("#0000ff");
    const assets = Array.from({ length: 13 }, () => asset(blob));
    for (const a of assets.slice(0, 12)) await draw(a);
    expect(decode).toHaveBeenCalledTimes(12);
    await draw(assets[0]);
    expect(decode).toHaveBeenCalledTimes(12);
    await draw(assets[12]);
    expect(decode).toHaveBeenCalledTimes(13);
    await draw(assets[1]);
    expect(decode).toHaveBeenCalledTimes(13);
    // The first one is gone and is decoded again; it still draws.
    const again = await draw(assets[0]);
    expect(decode).toHaveBeenCalledTimes(14);
    expect(pixel(again, 10, 5)).toEqual([0, 0, 255, 255]);
  });
});

describe("kept page canvases", () => {
  afterEach(() => {
    freeKeptCanvases();
    vi.useRealTimers();
  });

  function sized(width: number): HTMLCanvasElement {
    const c = canvas();
    c.width = width;
    c.height = 10;
    return c;
  }

  it("hands back a kept canvas, of the asked width when there is one, and never one still shown", () => {
    const narrow = sized(100);
    const wide = sized(200);
    const shown = sized(100);
    document.body.append(shown);
    try {
      recycleCanvas(narrow);
      recycleCanvas(wide);
      recycleCanvas(wide);
      recycleCanvas(shown);
      expect(takeCanvas(100)).toBe(narrow);
      expect(takeCanvas(100)).toBe(wide);
      const fresh = takeCanvas(100);
      expect([fresh === narrow, fresh === wide, fresh === shown]).toEqual([false, false, false]);
    } finally {
      shown.remove();
    }
  });

  it(`keeps ${KEPT_CANVASES} at most and frees their pixels when no draw wants them`, () => {
    vi.useFakeTimers();
    const canvases = Array.from({ length: KEPT_CANVASES + 1 }, () => sized(300));
    for (const c of canvases) recycleCanvas(c);
    // The oldest was let go, its pixels freed at once.
    expect(canvases[0]!.width).toBe(0);
    expect(canvases.slice(1).map((c) => c.width)).toEqual(Array(KEPT_CANVASES).fill(300));
    vi.advanceTimersByTime(KEEP_CANVASES_MS);
    expect(canvases.map((c) => c.width)).toEqual(Array(KEPT_CANVASES + 1).fill(0));
    expect(canvases).not.toContain(takeCanvas(300));
  });

  it("keeps no more pixels than its byte bound, not even one canvas over it", () => {
    // Two canvases just over half the bound each: only the newer stays.
    const side = Math.ceil(Math.sqrt(KEPT_BYTES / 4 / 2 + 1));
    const over = Math.ceil(Math.sqrt(KEPT_BYTES / 4)) + 1;
    const [older, newer, huge] = [sized(side), sized(side), sized(over)];
    for (const c of [older, newer]) c.height = side;
    recycleCanvas(older);
    recycleCanvas(newer);
    expect([older.width, newer.width]).toEqual([0, side]);
    // Never drawn into, so its pixels are never allocated.
    huge.height = over;
    recycleCanvas(huge);
    expect([newer.width, huge.width]).toEqual([0, 0]);
  });

  it("draws a page into a kept canvas as into a new one", async () => {
    const blob = await fixtureBytes("three.pdf");
    const doc = await pdfDocumentFor(asset(blob).id, blob);
    const fresh = canvas();
    await renderPdfPage(doc, 1, fresh, 120, 1);
    // A kept canvas that last showed another page at another size.
    const reused = sized(333);
    reused.getContext("2d")!.fillRect(0, 0, 333, 10);
    recycleCanvas(reused);
    const taken = takeCanvas(120);
    expect(taken).toBe(reused);
    await renderPdfPage(doc, 1, taken, 120, 1);
    expect([taken.width, taken.height]).toEqual([fresh.width, fresh.height]);
    const pixels = (c: HTMLCanvasElement) => Array.from(c.getContext("2d")!.getImageData(0, 0, c.width, c.height).data);
    expect(pixels(taken)).toEqual(pixels(fresh));
  });
});
