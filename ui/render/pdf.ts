import type { PDFDocumentProxy, RenderTask } from "pdfjs-dist";
import { getAsset } from "../store";
import { canvasContext } from "./canvas";
import { releasePdfText } from "./text";
import type { PageSize } from "./types";

export type PdfDocument = PDFDocumentProxy;

type Pdfjs = typeof import("./pdfjs");

let pdfjs: Promise<Pdfjs> | null = null;

/** Loads pdf.js (its own chunk) once; later calls share the load. */
export function loadPdfjs(): Promise<Pdfjs> {
  if (!pdfjs) {
    pdfjs = import("./pdfjs");
    // A failed load (a network hiccup in development) may be tried again.
    pdfjs.catch(() => {
      pdfjs = null;
    });
  }
  return pdfjs;
}

/** Fetches pdf.js in the background so that the first PDF page does not wait for it. */
export function prefetchPdfjs(): void {
  loadPdfjs().catch(() => {});
}

// Documents are opened once per asset and shared by every draw. One that has
// not been used for CLOSE_AFTER_MS is closed (the worker keeps the parts of the
// file it has read and what it parsed from them) and opened again from its
// asset when it is next asked for. A failed opening stays cached for good, so a
// broken asset fails fast instead of being parsed again.
export const CLOSE_AFTER_MS = 60_000;

interface DocumentEntry {
  opening: Promise<PdfDocument>;
  lastUsed: number;
  /** Operations running on the document; it is not closed under them. */
  users: number;
  failed: boolean;
}

const documents = new Map<string, DocumentEntry>();
let openCount = 0;
const entryOfDocument = new WeakMap<PdfDocument, DocumentEntry>();
let sweepTimer: ReturnType<typeof setTimeout> | null = null;

async function openBytes(bytes: Blob): Promise<PdfDocument> {
  const { openPdf } = await loadPdfjs();
  // Read by range from the asset's Blob: no copy of the whole file is made.
  const task = openPdf(bytes);
  try {
    return await task.promise;
  } catch (failure) {
    // The failure stays cached; what the worker holds for it need not.
    task.destroy().catch(() => {});
    throw failure;
  }
}

export function pdfDocumentFor(assetId: string, bytes: Blob): Promise<PdfDocument> {
  const cached = documents.get(assetId);
  if (cached) {
    cached.lastUsed = Date.now();
    return cached.opening;
  }
  const entry: DocumentEntry = { opening: openBytes(bytes), lastUsed: Date.now(), users: 0, failed: false };
  entry.opening.then(
    (doc) => {
      openCount += 1;
      entryOfDocument.set(doc, entry);
    },
    () => {
      entry.failed = true;
    },
  );
  documents.set(assetId, entry);
  scheduleSweep();
  return entry.opening;
}

function closeEntry(entry: DocumentEntry): void {
  entry.opening
    .then((doc) => {
      openCount -= 1;
      return doc.loadingTask.destroy();
    })
    .catch(() => {});
}

/** How many documents are open now (in the one shared worker). */
export function openPdfDocumentCount(): number {
  return openCount;
}

/**
 * Forgets and closes an asset's document: for openings whose asset is never
 * stored (a failed import) and for assets of deleted books.
 */
export function releasePdfDocument(assetId: string): void {
  releasePdfText(assetId);
  const entry = documents.get(assetId);
  if (!entry) return;
  documents.delete(assetId);
  closeEntry(entry);
}

/**
 * Closes the documents whose asset is no longer stored (its book was deleted).
 * Only for when no import runs: an import opens its document before it stores the asset.
 */
export async function releaseDeletedPdfDocuments(): Promise<void> {
  for (const [assetId, entry] of [...documents]) {
    if (entry.failed || entry.users > 0) continue;
    if ((await getAsset(assetId)) === undefined && documents.get(assetId) === entry) releasePdfDocument(assetId);
  }
}

/** Closes the open documents that have not been used for CLOSE_AFTER_MS; failed openings stay. */
export function closeIdlePdfDocuments(now = Date.now()): void {
  for (const [assetId, entry] of documents) {
    if (entry.failed || entry.users > 0 || now - entry.lastUsed < CLOSE_AFTER_MS) continue;
    documents.delete(assetId);
    closeEntry(entry);
  }
}

function scheduleSweep(): void {
  if (sweepTimer !== null || typeof setTimeout === "undefined") return;
  sweepTimer = setTimeout(() => {
    sweepTimer = null;
    closeIdlePdfDocuments();
    for (const entry of documents.values()) {
      if (!entry.failed) {
        scheduleSweep();
        break;
      }
    }
  }, CLOSE_AFTER_MS / 2);
}

/** Runs an operation on a document and keeps it open (and counted as used) meanwhile. */
async function using<T>(doc: PdfDocument, run: () => Promise<T>): Promise<T> {
  const entry = entryOfDocument.get(doc);
  if (!entry) return run();
  entry.users += 1;
  entry.lastUsed = Date.now();
  try {
    return await run();
  } finally {
    entry.users -= 1;
    entry.lastUsed = Date.now();
  }
}

/** Opens (or finds open) an asset's document and runs an operation on it, keeping it open meanwhile. */
export async function withPdfDocument<T>(assetId: string, bytes: Blob, run: (doc: PdfDocument) => Promise<T>): Promise<T> {
  const doc = await pdfDocumentFor(assetId, bytes);
  return using(doc, () => run(doc));
}

export function pdfPageSize(doc: PdfDocument, pageNumber: number): Promise<PageSize> {
  return using(doc, async () => {
    const page = await doc.getPage(pageNumber);
    const { width, height } = page.getViewport({ scale: 1 });
    return { width, height };
  });
}

/** Device pixel ratio of the window, capped at 2: the default PDF density. */
export function defaultDensity(): number {
  const ratio = typeof window !== "undefined" && window.devicePixelRatio > 0 ? window.devicePixelRatio : 1;
  return Math.min(ratio, 2);
}

/** Fails a render whose result nobody wants any more; the caller drops it. */
export class RenderSuperseded extends Error {
  constructor() {
    super("render superseded");
    this.name = "RenderSuperseded";
  }
}

// pdf.js paces a render for the screen by animation frames: at every pause (a
// 15 ms slice of drawing done, a font or image to wait for, the next part of
// the page from the worker) it waits for the next frame. Every canvas drawn
// here is off screen until its render is done, so those waits only delay the
// page (a frame or more per page, several for a scanned one). Without them a
// render goes on at once after a pause; one that has drawn for YIELD_AFTER_MS
// yields to the event loop, so input is still handled during a long page.
// pdf.js has no option for it; the flag is its render task's own.
const YIELD_AFTER_MS = 30;
const STALE_CHECK_MS = 16;
function drawBetweenFrames(task: RenderTask): void {
  const internal = (task as unknown as { _internalRenderTask?: { _useRequestAnimationFrame?: unknown } })
    ._internalRenderTask;
  if (internal && typeof internal._useRequestAnimationFrame === "boolean") internal._useRequestAnimationFrame = false;
}

/**
 * Draws a page into a canvas that is not on screen (it is shown once the
 * promise resolves). `isCurrent`, when given, is asked between the steps of
 * the render; once it says no, the render is cancelled (pdf.js stops drawing
 * and stops building the page in its worker) and fails with RenderSuperseded.
 */
export function renderPdfPage(
  doc: PdfDocument,
  pageNumber: number,
  canvas: HTMLCanvasElement,
  width: number,
  density?: number,
  isCurrent?: () => boolean,
  paper?: string,
): Promise<PageSize> {
  const stale = () => isCurrent !== undefined && !isCurrent();
  return using(doc, async () => {
    const [{ annotationMode }, page] = await Promise.all([loadPdfjs(), doc.getPage(pageNumber)]);
    if (stale()) throw new RenderSuperseded();
    const natural = page.getViewport({ scale: 1 });
    const viewport = page.getViewport({ scale: width / natural.width });
    const d = density ?? defaultDensity();
    canvas.width = Math.max(1, Math.floor(viewport.width * d) || 0);
    canvas.height = Math.max(1, Math.floor(viewport.height * d) || 0);
    const ctx = canvasContext(canvas, "canvas context unavailable");
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    const task: RenderTask = page.render({
      canvas,
      viewport,
      annotationMode,
      // No paper of its own: the page element behind the canvas has the theme's.
      background: paper ?? "rgba(0,0,0,0)",
      transform: d !== 1 ? [d, 0, 0, d, 0, 0] : undefined,
    });
    drawBetweenFrames(task);
    let since = performance.now();
    task.onContinue = (next: () => void) => {
      const go = () => {
        if (stale()) task.cancel();
        else next();
      };
      if (performance.now() - since < YIELD_AFTER_MS) return go();
      setTimeout(() => {
        since = performance.now();
        go();
      }, 0);
    };
    // Asked between pauses too: while the worker builds the page, the main thread sees no pause.
    const watch = isCurrent ? setInterval(() => stale() && task.cancel(), STALE_CHECK_MS) : undefined;
    try {
      await task.promise;
    } catch (failure) {
      if (stale()) throw new RenderSuperseded();
      throw failure;
    } finally {
      clearInterval(watch);
    }
    return { width: viewport.width, height: viewport.height };
  });
}

export async function pdfCoverThumb(doc: PdfDocument, width = 320): Promise<string | undefined> {
  try {
    const canvas = document.createElement("canvas");
    // A JPEG has no transparency: the cover gets white paper.
    await renderPdfPage(doc, 1, canvas, width, undefined, undefined, "#ffffff");
    return canvas.toDataURL("image/jpeg", 0.72);
  } catch {
    // A book without a cover picture is fine; the shelf shows its colour.
    return undefined;
  }
}

/** Page count of a file, on a document of its own that is always closed again. */
export async function pdfPageCount(file: Blob): Promise<number> {
  const { openPdf } = await loadPdfjs();
  const task = openPdf(file);
  try {
    const doc = await task.promise;
    return doc.numPages;
  } finally {
    await task.destroy();
  }
}
