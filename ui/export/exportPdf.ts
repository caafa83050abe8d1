// Writes a book as one PDF: PDF pages copied as they are (content, fonts and
// images untouched), image pages as the image at its size, blank pages as
// vector lines, and the ink on top as filled vector paths.

import { PDFArray, PDFDict, PDFDocument, PDFName, PDFNumber, PDFRef, PDFStream, type PDFPage } from "@cantoo/pdf-lib";
import { strToU8, zlibSync } from "fflate";
import { compressionConcurrency } from "../common";
import { sourceOf, type Asset, type Book, type Page, type Stroke } from "../store";
import { dotColor, dotPositions, dotRadius, gridColor, gridLines, ruledColor, ruledLineYs } from "../render";
import { HIGHLIGHTER_ALPHA } from "../ink";
import { inkContent, normaliseRotation, num, packInk, rgbOperands, type InkStroke, type PageFrame } from "./inkPaths";

export interface ExportOptions {
  /** Every page, or only the page at `currentIndex`. */
  range: "all" | "current";
  currentIndex: number;
  ink: boolean;
}

export interface ExportSource {
  getAsset(id: string): Promise<Asset | undefined>;
  listStrokes(pageId: string): Promise<readonly Stroke[]>;
  /** The page count the reader's PDF renderer finds in a file; it rejects a file the reader cannot open. */
  pdfPageCount?(file: Blob): Promise<number>;
}

export interface ExportResult {
  blob: Blob;
  fileName: string;
  pageCount: number;
  /** One line per page that could not be drawn from its file. */
  notes: string[];
}

export class ExportCancelled extends Error {
  constructor() {
    super("已取消导出");
    this.name = "ExportCancelled";
  }
}

export const missingSourceNote = (n: number): string => `第 ${n} 页的原文件打不开，已用空白页代替`;
export const lockedPdfText = (n: number): string => `导出失败：第 ${n} 页的 PDF 打不开，可能已损坏或设有密码`;
export const emptyExportText = "这本书没有可导出的页面";

const HIGHLIGHTER_STATE = "PkHighlighter";

/** "{title}.pdf", with the characters no file system takes replaced. */
export function exportFileName(title: string): string {
  // eslint-disable-next-line no-control-regex
  const cleaned = title.replace(/[\u0000-\u001f\u007f/\\:*?"<>|]/g, "_").trim().replace(/^\.+/, "");
  return `${cleaned || "未命名"}.pdf`;
}

function checkCancelled(signal?: AbortSignal): void {
  if (signal?.aborted) throw new ExportCancelled();
}

function frameOf(page: PDFPage): PageFrame {
  const box = page.getCropBox();
  return {
    left: box.x,
    bottom: box.y,
    right: box.x + box.width,
    top: box.y + box.height,
    rotation: normaliseRotation(page.getRotation().angle),
  };
}

// Outline numbers written as lines and short integers compress well up to
// level 6; beyond it the output hardly shrinks.
const CONTENT_LEVEL = 6;
// Below this a content stream is compressed on the page's thread: a message costs more.
const WORKER_MIN_BYTES = 8 << 10;

// Streams sent to a worker ahead, so it keeps working while the page's thread is busy.
const WORKER_DEPTH = 8;
// How long the page's thread takes streams in one go before it lets events through.
const SLICE_MS = 12;

interface PoolJob {
  /** The message and what it hands over; made when the job is sent. */
  message: () => { job: object; transfer: Transferable[] };
  /** The stream's bytes, for doing the job on the page's thread. */
  local: () => Uint8Array;
  resolve: (packed: Uint8Array) => void;
  reject: (error: Error) => void;
}

/**
 * A few workers compressing content streams from one queue; null where
 * workers cannot start. Once the page's thread has nothing else to do, it
 * takes streams from the queue too.
 */
class DeflatePool {
  private readonly workers: Worker[] = [];
  private readonly held: number[] = [];
  private readonly queue: PoolJob[] = [];
  private readonly sent = new Map<number, PoolJob>();
  private ids = 0;

  private constructor(count: number) {
    for (let k = 0; k < count; k++) {
      const worker = new Worker(new URL("./deflateWorker.ts", import.meta.url), { type: "module" });
      worker.onmessage = ({ data }: MessageEvent<{ id: number; packed?: Uint8Array; error?: string }>) => {
        const job = this.sent.get(data.id);
        this.sent.delete(data.id);
        this.held[k]--;
        if (data.packed) job?.resolve(data.packed);
        else job?.reject(new Error(`compression worker failed: ${data.error}`));
        this.dispatch();
      };
      worker.onerror = (event) => {
        event.preventDefault();
        this.fail(new Error(`compression worker failed: ${event.message}`));
      };
      this.workers.push(worker);
      this.held.push(0);
    }
  }

  static start(count: number): DeflatePool | null {
    if (typeof Worker === "undefined") return null;
    try {
      return new DeflatePool(count);
    } catch {
      return null;
    }
  }

  /** The zlib stream of `bytes` (copied to the worker, so still the caller's). */
  pack(bytes: Uint8Array): Promise<Uint8Array> {
    return this.run(() => ({ job: { bytes }, transfer: [] }), () => bytes);
  }

  /** The zlib stream of a page's ink, traced in the worker. */
  packInk(strokes: readonly InkStroke[], frame: PageFrame, state: string): Promise<Uint8Array> {
    return this.run(
      () => {
        const ink = packInk(strokes);
        return { job: { ink, frame, state }, transfer: [ink.coords.buffer] };
      },
      () => inkContent(strokes, frame, state),
    );
  }

  private run(message: PoolJob["message"], local: PoolJob["local"]): Promise<Uint8Array> {
    return new Promise<Uint8Array>((resolve, reject) => {
      this.queue.push({ message, local, resolve, reject });
      this.dispatch();
    });
  }

  private dispatch(): void {
    for (let k = 0; k < this.workers.length && this.queue.length > 0; k++) {
      while (this.held[k] < WORKER_DEPTH && this.queue.length > 0) {
        const job = this.queue.shift()!;
        const id = ++this.ids;
        try {
          const { job: body, transfer } = job.message();
          this.workers[k].postMessage({ id, level: CONTENT_LEVEL, ...body }, transfer);
        } catch (failure) {
          job.reject(failure instanceof Error ? failure : new Error(String(failure)));
          continue;
        }
        this.sent.set(id, job);
        this.held[k]++;
      }
    }
  }

  /** Takes queued streams on the page's thread until the queue is empty, letting events through between slices. */
  async drain(): Promise<void> {
    while (this.queue.length > 0) {
      const until = performance.now() + SLICE_MS;
      while (this.queue.length > 0 && performance.now() < until) {
        const job = this.queue.shift()!;
        try {
          job.resolve(zlibSync(job.local(), { level: CONTENT_LEVEL }));
        } catch (failure) {
          job.reject(failure instanceof Error ? failure : new Error(String(failure)));
        }
      }
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
  }

  private fail(failure: Error): void {
    const jobs = [...this.sent.values(), ...this.queue.splice(0)];
    this.sent.clear();
    for (const job of jobs) job.reject(failure);
  }

  close(): void {
    for (const worker of this.workers) worker.terminate();
  }
}

/**
 * Compresses content streams, in workers where they start, and puts each
 * into the object the page already refers to once it is done. A worker that
 * fails leaves the rest to the page's thread.
 */
class ContentWriter {
  private readonly running: Promise<void>[] = [];
  // New streams go to `pool`, which a failure clears; `started` is drained and closed at the end.
  private pool: DeflatePool | null;
  private readonly started: DeflatePool | null;

  constructor(private readonly doc: PDFDocument) {
    this.started = DeflatePool.start(compressionConcurrency());
    this.pool = this.started;
  }

  /** Appends a content stream to a page, after wrapping what it already has in q … Q. */
  append(page: PDFPage, content: string | Uint8Array): void {
    const bytes = typeof content === "string" ? strToU8(content) : content;
    const pool = bytes.length < WORKER_MIN_BYTES ? null : this.pool;
    this.place(page, pool && (() => pool.pack(bytes)), () => bytes);
  }

  /** Appends a page's ink, traced and compressed in a worker where one runs. */
  appendInk(page: PDFPage, strokes: readonly Stroke[], frame: PageFrame, state: string): void {
    const pool = this.pool;
    this.place(page, pool && (() => pool.packInk(strokes, frame, state)), () => inkContent(strokes, frame, state));
  }

  private place(page: PDFPage, packed: (() => Promise<Uint8Array>) | null, content: () => Uint8Array): void {
    page.node.normalize();
    const ref = this.doc.context.nextRef();
    page.node.addContentStream(ref);
    const put = (bytes: Uint8Array) => this.doc.context.assign(ref, this.doc.context.stream(bytes, { Filter: "FlateDecode" }));
    if (!packed) {
      put(zlibSync(content(), { level: CONTENT_LEVEL }));
      return;
    }
    let sent: Promise<Uint8Array>;
    try {
      sent = packed();
    } catch (failure) {
      sent = Promise.reject(failure);
    }
    const job = sent.then(put, (failure: unknown) => {
      console.error("export: writing content on the page's thread", failure);
      this.pool = null;
      put(zlibSync(content(), { level: CONTENT_LEVEL }));
    });
    job.catch(() => {});
    this.running.push(job);
  }

  /** Resolves once every stream is in place; the workers end. */
  async done(): Promise<void> {
    try {
      await this.started?.drain();
      await Promise.all(this.running.splice(0));
    } finally {
      this.close();
    }
  }

  close(): void {
    this.started?.close();
    this.pool = null;
  }
}

function graphicsState(doc: PDFDocument, page: PDFPage, tag: string, entries: Record<string, unknown>): string {
  const dict = doc.context.obj({ Type: "ExtGState", ...entries } as never) as unknown as PDFDict;
  const key = page.node.newExtGState(tag, dict);
  return key.asString().replace(/^\//, "");
}

async function addInk(doc: PDFDocument, contents: ContentWriter, page: PDFPage, strokes: readonly Stroke[], frame: PageFrame): Promise<void> {
  if (strokes.length === 0) return;
  const state = strokes.some((s) => s.tool === "highlighter")
    ? graphicsState(doc, page, HIGHLIGHTER_STATE, {
        ca: PDFNumber.of(HIGHLIGHTER_ALPHA),
        CA: PDFNumber.of(HIGHLIGHTER_ALPHA),
        BM: PDFName.of("Multiply"),
      })
    : HIGHLIGHTER_STATE;
  contents.appendInk(page, strokes, frame, state);
}

// A whole file ends with "startxref", the offset of its cross-reference
// section, and "%%EOF"; readers look for them in the last kilobyte or so.
const TRAILER_WINDOW = 4096;

/** Whether the file ends as a PDF does, with a cross-reference offset that lies inside it. */
export function hasTrailer(bytes: Uint8Array): boolean {
  const tail = new TextDecoder("latin1").decode(bytes.subarray(Math.max(0, bytes.length - TRAILER_WINDOW)));
  const at = tail.lastIndexOf("startxref");
  if (at < 0) return false;
  const match = /^startxref\s+(\d+)\s+%%EOF/.exec(tail.slice(at));
  return match !== null && Number(match[1]) < bytes.length;
}

/**
 * Whether everything the page's contents and resources (its own or inherited)
 * refer to is in the file. A cut file keeps its early objects and loses the
 * rest, fonts and images among them.
 */
function pageResolves(src: PDFDocument, index: number): boolean {
  const node = src.getPage(index).node;
  const seen = new Set<string>();
  const resolves = (value: unknown): boolean => {
    if (value instanceof PDFRef) {
      if (seen.has(value.tag)) return true;
      seen.add(value.tag);
      const target = src.context.lookup(value);
      return target !== undefined && resolves(target);
    }
    if (value instanceof PDFStream) return resolves(value.dict);
    if (value instanceof PDFDict) {
      for (const [key, entry] of value.entries()) if (key.asString() !== "/Parent" && !resolves(entry)) return false;
      return true;
    }
    if (value instanceof PDFArray) return value.asArray().every(resolves);
    return true;
  };
  return resolves(node.get(PDFName.of("Contents"))) && resolves(node.Resources());
}

/** The ruled, grid or dot sheet as vector lines, in the page's own size (y down). */
export function patternContent(pattern: string, width: number, height: number): string {
  const ops: string[] = ["q", `1 0 0 -1 0 ${num(height)} cm`, "1 w"];
  const line = (x1: number, y1: number, x2: number, y2: number) => ops.push(`${num(x1)} ${num(y1)} m ${num(x2)} ${num(y2)} l`);
  if (pattern === "ruled") {
    ops.push(`${rgbOperands(ruledColor)} RG`);
    for (const y of ruledLineYs(height)) line(0, y, width, y);
    ops.push("S");
  } else if (pattern === "grid") {
    ops.push(`${rgbOperands(gridColor)} RG`);
    const { xs, ys } = gridLines(width, height);
    for (const x of xs) line(x, 0, x, height);
    for (const y of ys) line(0, y, width, y);
    ops.push("S");
  } else if (pattern !== "plain") {
    // Dots as round-capped zero-length lines: one path for the whole sheet.
    ops.push(`${rgbOperands(dotColor)} RG`, `${2 * dotRadius} w`, "1 J");
    const { xs, ys } = dotPositions(width, height);
    for (const y of ys) for (const x of xs) line(x, y, x, y);
    ops.push("S");
  }
  ops.push("Q");
  return ops.join("\n");
}

async function imageBytesForPdf(asset: Asset): Promise<{ kind: "jpg" | "png"; bytes: Uint8Array }> {
  const bytes = new Uint8Array(await asset.blob.arrayBuffer());
  if (bytes[0] === 0xff && bytes[1] === 0xd8) return { kind: "jpg", bytes };
  if (bytes[0] === 0x89 && bytes[1] === 0x50 && bytes[2] === 0x4e && bytes[3] === 0x47) return { kind: "png", bytes };
  // Other formats (WebP, GIF, BMP…) are decoded by the browser and kept lossless.
  const bitmap = await createImageBitmap(asset.blob);
  try {
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const ctx = canvas.getContext("2d");
    if (!ctx) throw new Error("canvas context 不可用");
    ctx.drawImage(bitmap, 0, 0);
    const png = await canvas.convertToBlob({ type: "image/png" });
    return { kind: "png", bytes: new Uint8Array(await png.arrayBuffer()) };
  } finally {
    bitmap.close();
  }
}

/**
 * PDF points per page unit. PDF pages are sized in points already; blank and
 * image pages in CSS pixels (96 per inch), so an A4 notebook prints as A4.
 */
export function pointsPerUnit(page: Page): number {
  return page.kind === "pdf" ? 1 : 72 / 96;
}

function pageSizeInPoints(page: Page): [number, number] {
  const k = pointsPerUnit(page);
  return [(page.width || 794) * k, (page.height || 1123) * k];
}

async function blankPage(doc: PDFDocument, contents: ContentWriter, page: Page, pattern: string): Promise<PDFPage> {
  const out = doc.addPage(pageSizeInPoints(page));
  const k = pointsPerUnit(page);
  contents.append(out, `q ${num(k)} 0 0 ${num(k)} 0 0 cm\n${patternContent(pattern, page.width, page.height)}\nQ`);
  return out;
}

/** A page that has no rotation and starts at 0, 0. */
const flatFrame = (width: number, height: number): PageFrame => ({ left: 0, bottom: 0, right: width, top: height, rotation: 0 });

/**
 * Builds the PDF. Reads the book's assets and strokes through `source`; changes
 * nothing in the library. `onProgress(n, total)` follows each page.
 */
export async function exportBookPdf(
  book: Book,
  pages: readonly Page[],
  options: ExportOptions,
  source: ExportSource,
  onProgress?: (done: number, total: number) => void,
  signal?: AbortSignal,
): Promise<ExportResult> {
  const chosen: { page: Page; number: number }[] =
    options.range === "current"
      ? pages[options.currentIndex]
        ? [{ page: pages[options.currentIndex], number: options.currentIndex + 1 }]
        : []
      : pages.map((page, i) => ({ page, number: i + 1 }));
  if (chosen.length === 0) throw new Error(emptyExportText);

  const doc = await PDFDocument.create();
  doc.setTitle(book.title);
  doc.setCreator("墨舟");
  doc.setProducer("墨舟");
  const notes: string[] = [];
  const contents = new ContentWriter(doc);
  try {

    // Pages of one PDF are copied in one call, so the fonts and images they share
    // are written once.
    const pdfPagesOf = new Map<string, { index: number; at: number }[]>();
    chosen.forEach((c, at) => {
      const drawn = sourceOf(c.page);
      if (drawn.type !== "pdf") return;
      const list = pdfPagesOf.get(drawn.assetId) ?? [];
      list.push({ index: drawn.page - 1, at });
      pdfPagesOf.set(drawn.assetId, list);
    });
    const copiedAt = new Map<number, PDFPage>();
    for (const [assetId, wanted] of pdfPagesOf) {
      checkCancelled(signal);
      const asset = await source.getAsset(assetId);
      if (!asset) continue;
      try {
        const bytes = new Uint8Array(await asset.blob.arrayBuffer());
        // The PDF library recovers what it can from a cut or broken file; the
        // export copies only a file that is whole, as the reader opens it.
        if (!hasTrailer(bytes)) throw new Error("the file has no trailer at its end");
        const src = await PDFDocument.load(bytes, { updateMetadata: false });
        const count = src.getPageCount();
        if (source.pdfPageCount) {
          const shown = await source.pdfPageCount(asset.blob);
          if (shown !== count) throw new Error(`the reader finds ${shown} pages, the PDF library ${count}`);
        }
        const present = wanted.filter((w) => Number.isInteger(w.index) && w.index >= 0 && w.index < count);
        for (const w of present) {
          if (!pageResolves(src, w.index)) throw new Error(`page ${w.index + 1} refers to objects the file lacks`);
        }
        const copied = await doc.copyPages(src, present.map((w) => w.index));
        present.forEach((w, i) => copiedAt.set(w.at, copied[i]));
      } catch (error) {
        // Encrypted or broken files: refuse rather than write a PDF with holes.
        console.error("export: PDF could not be read", error);
        throw new Error(lockedPdfText(chosen[wanted[0].at].number));
      }
    }

    for (let at = 0; at < chosen.length; at++) {
      checkCancelled(signal);
      const { page, number } = chosen[at];
      let out: PDFPage | null = null;
      let frame: PageFrame | null = null;
      // What the reader draws the page from: a page whose file is not named is a sheet there too.
      const drawn = sourceOf(page);
      if (drawn.type === "pdf") {
        const copied = copiedAt.get(at);
        if (copied) {
          out = doc.addPage(copied);
          frame = frameOf(out);
        }
      } else if (drawn.type === "image") {
        const asset = await source.getAsset(drawn.assetId);
        if (asset) {
          try {
            const image = await imageBytesForPdf(asset);
            const embedded = image.kind === "jpg" ? await doc.embedJpg(image.bytes) : await doc.embedPng(image.bytes);
            const [width, height] = pageSizeInPoints(page);
            out = doc.addPage([width, height]);
            out.drawImage(embedded, { x: 0, y: 0, width, height });
            frame = flatFrame(width, height);
          } catch (error) {
            console.error("export: image could not be read", error);
            out = null;
          }
        }
      } else {
        out = await blankPage(doc, contents, page, drawn.pattern);
        frame = flatFrame(...pageSizeInPoints(page));
      }
      if (!out || !frame) {
        notes.push(missingSourceNote(number));
        const size = pageSizeInPoints(page);
        out = doc.addPage(size);
        frame = flatFrame(...size);
      }
      if (options.ink) {
        const strokes = await source.listStrokes(page.id);
        await addInk(doc, contents, out, strokes, frame);
      }
      onProgress?.(at + 1, chosen.length);
    }

    await contents.done();
    checkCancelled(signal);
    const bytes = await doc.save();
    return {
      blob: new Blob([bytes as BlobPart], { type: "application/pdf" }),
      fileName: exportFileName(book.title),
      pageCount: chosen.length,
      notes,
    };
  } finally {
    // Workers end also when the export fails or is cancelled.
    contents.close();
  }
}
