import { getDocument, type PDFDocumentProxy } from "pdfjs-dist";
import "./pdfWorker";
import { canvasContext } from "./canvas";
import type { PageSize } from "./types";

export type PdfDocument = PDFDocumentProxy;

// Opened documents live as long as the page layer: the reader draws the same
// asset over and over, and parsing is the expensive part. Failed openings
// stay too, so a broken asset fails fast instead of being parsed again.
const documents = new Map<string, Promise<PdfDocument>>();

async function openBytes(bytes: Blob): Promise<PdfDocument> {
  // pdf.js transfers this buffer to its worker, so this read is the only copy
  // of the file's bytes the page layer makes; the asset keeps the Blob itself.
  const data = new Uint8Array(await bytes.arrayBuffer());
  const task = getDocument({ data });
  try {
    return await task.promise;
  } catch (failure) {
    // The failure stays cached; the worker pdf.js started for this document need not live on.
    task.destroy().catch(() => {});
    throw failure;
  }
}

export function pdfDocumentFor(assetId: string, bytes: Blob): Promise<PdfDocument> {
  const cached = documents.get(assetId);
  if (cached) return cached;
  const opening = openBytes(bytes);
  // Callers see the failure; the cache entry must not count as unhandled.
  opening.catch(() => {});
  documents.set(assetId, opening);
  return opening;
}

/**
 * Forgets and closes an asset's document. Only for openings whose asset is never
 * stored (a failed import): nothing can ask for that id again, and each open
 * document keeps a worker and the parsed file alive.
 */
export function releasePdfDocument(assetId: string): void {
  const opening = documents.get(assetId);
  if (!opening) return;
  documents.delete(assetId);
  opening.then((doc) => doc.loadingTask.destroy()).catch(() => {});
}

export async function pdfPageSize(doc: PdfDocument, pageNumber: number): Promise<PageSize> {
  const page = await doc.getPage(pageNumber);
  const { width, height } = page.getViewport({ scale: 1 });
  return { width, height };
}

/** Device pixel ratio of the window, capped at 2: the default PDF density. */
export function defaultDensity(): number {
  const ratio = typeof window !== "undefined" && window.devicePixelRatio > 0 ? window.devicePixelRatio : 1;
  return Math.min(ratio, 2);
}

export async function renderPdfPage(
  doc: PdfDocument,
  pageNumber: number,
  canvas: HTMLCanvasElement,
  width: number,
  density?: number,
): Promise<PageSize> {
  const page = await doc.getPage(pageNumber);
  const natural = page.getViewport({ scale: 1 });
  const viewport = page.getViewport({ scale: width / natural.width });
  const d = density ?? defaultDensity();
  canvas.width = Math.max(1, Math.floor(viewport.width * d) || 0);
  canvas.height = Math.max(1, Math.floor(viewport.height * d) || 0);
  const ctx = canvasContext(canvas, "canvas context unavailable");
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  await page.render({
    canvas,
    viewport,
    transform: d !== 1 ? [d, 0, 0, d, 0, 0] : undefined,
  }).promise;
  return { width: viewport.width, height: viewport.height };
}

export async function pdfCoverThumb(doc: PdfDocument, width = 320): Promise<string | undefined> {
  try {
    const canvas = document.createElement("canvas");
    await renderPdfPage(doc, 1, canvas, width);
    return canvas.toDataURL("image/jpeg", 0.72);
  } catch {
    // A book without a cover picture is fine; the shelf shows its colour.
    return undefined;
  }
}

/** Page count of a file, on a document of its own that is always closed again. */
export async function pdfPageCount(file: Blob): Promise<number> {
  const task = getDocument({ data: new Uint8Array(await file.arrayBuffer()) });
  try {
    const doc = await task.promise;
    return doc.numPages;
  } finally {
    await task.destroy();
  }
}
