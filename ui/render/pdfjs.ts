// pdf.js itself, loaded on first use as a chunk of its own: the shelf never
// draws a PDF page, so the application script does not carry it.
import {
  AnnotationMode,
  GlobalWorkerOptions,
  PDFDataRangeTransport,
  PDFWorker,
  TextLayer,
  getDocument,
  type PDFDocumentLoadingTask,
} from "pdfjs-dist";
import { pdfjsResourceBase } from "virtual:pdfjs-resources";
import { pdfWorkerUrl } from "./pdfWorker";

GlobalWorkerOptions.workerSrc = pdfWorkerUrl;

// One worker parses every document: each worker is a thread of its own, and
// starting one costs more than opening a small document in a running one.
let shared: PDFWorker | null = null;

function sharedWorker(): PDFWorker {
  if (!shared || shared.destroyed) shared = new PDFWorker();
  return shared;
}

// The files pdf.js fetches by name when a document needs them: CMaps for CID
// fonts, data for the standard fonts a PDF does not embed, the wasm decoders
// for JBIG2, JPEG 2000 and ICC colour, and the CMYK profile.
const resources = {
  cMapUrl: `${pdfjsResourceBase}cmaps/`,
  cMapPacked: true,
  standardFontDataUrl: `${pdfjsResourceBase}standard_fonts/`,
  wasmUrl: `${pdfjsResourceBase}wasm/`,
  iccUrl: `${pdfjsResourceBase}iccs/`,
} as const;

// Text for search is read in workers of their own, so a search through a long
// book never holds up the drawing of the page on screen; several share the
// pages of a long book (reading its text takes a few milliseconds a page).
const textWorkers: (PDFWorker | null)[] = [];
export const TEXT_WORKERS = Math.max(1, Math.min(3, (globalThis.navigator?.hardwareConcurrency ?? 2) - 1));

// The parser asks for the pieces of the file it needs, in chunks of this size.
export const RANGE_CHUNK_SIZE = 256 * 1024;

/** Hands the parser the ranges of a Blob it asks for, read with Blob.slice. */
class BlobRangeTransport extends PDFDataRangeTransport {
  /** Set once the loading task exists: a range that cannot be read ends it. */
  task: PDFDocumentLoadingTask | null = null;

  constructor(private readonly blob: Blob) {
    super(blob.size, null);
  }

  override requestDataRange(begin: number, end: number): void {
    this.blob
      .slice(begin, end)
      .arrayBuffer()
      .then(
        (buffer) => this.onDataRange(begin, new Uint8Array(buffer)),
        () => void this.task?.destroy(),
      );
  }
}

function openByRange(file: Blob, worker: PDFWorker): PDFDocumentLoadingTask {
  const range = new BlobRangeTransport(file);
  const task = getDocument({
    range,
    rangeChunkSize: RANGE_CHUNK_SIZE,
    disableAutoFetch: true,
    disableStream: true,
    worker,
    ...resources,
  });
  range.task = task;
  return task;
}

/**
 * Opens a document in the shared worker, reading the file by range: only the
 * parts a page needs are read, so a big book's first page does not wait for
 * the whole file, and the worker holds the chunks it has read, not a copy of
 * the file.
 */
export function openPdf(file: Blob): PDFDocumentLoadingTask {
  return openByRange(file, sharedWorker());
}

/**
 * Opens a document in text worker `index` (0 … TEXT_WORKERS − 1), by range as
 * for drawing: a page's text needs its content and fonts, not its pictures,
 * and no worker holds a copy of the whole file.
 */
export function openPdfForText(file: Blob, index = 0): PDFDocumentLoadingTask {
  let worker = textWorkers[index];
  if (!worker || worker.destroyed) textWorkers[index] = worker = new PDFWorker();
  return openByRange(file, worker);
}


// Pages are drawn with their annotations and form fields: there is no layer of
// live form controls over them, so pdf.js's default would leave filled-in
// fields empty.
export const annotationMode = AnnotationMode.ENABLE;

// Lays a page's text out as transparent spans over its picture, for selection and for marking matches.
export { TextLayer };
