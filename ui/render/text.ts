// The text of PDF pages, for search: read by pdf.js in a worker of its own,
// page by page, and kept per asset for as long as the program runs (the text
// of a 1,000-page manual is a few megabytes; reading it again costs seconds).

import type { PDFDocumentProxy } from "pdfjs-dist";
import type { TextContent } from "pdfjs-dist/types/src/display/api";
import { loadPdfjs } from "./pdf";

/** One page's text as pdf.js lays it out: its items in order, with where each line ends. */
export interface PageText {
  /** The items' strings. */
  items: string[];
  /** Whether a line ends after the item. */
  eol: boolean[];
}

interface AssetText {
  bytes: Blob;
  /** The document as opened in each text worker, opened when first needed. */
  docs: Promise<PDFDocumentProxy>[];
  pages: Map<number, Promise<PageText>>;
  /** Counts the closings of the documents, so that one opened ahead for a book since closed is not kept. */
  closings: number;
  /** Pages being read: their documents close once they are done. */
  reading: Set<Promise<PageText>>;
}

const texts = new Map<string, AssetText>();

function assetText(assetId: string, bytes: Blob): AssetText {
  let entry = texts.get(assetId);
  if (!entry) {
    entry = { bytes, docs: [], pages: new Map(), closings: 0, reading: new Set() };
    texts.set(assetId, entry);
  }
  return entry;
}

/** The document as opened in text worker `index`. */
async function documentFor(assetId: string, entry: AssetText, index: number): Promise<PDFDocumentProxy> {
  const { openPdfForText } = await loadPdfjs();
  let doc = entry.docs[index];
  if (!doc) {
    doc = openPdfForText(entry.bytes, index).promise;
    entry.docs[index] = doc;
    // A document that does not open is tried again at the next search.
    doc.catch(() => {
      if (texts.get(assetId) === entry && entry.docs[index] === doc) delete entry.docs[index];
    });
  }
  return doc;
}

// Pages being read by each text worker.
const busy: number[] = [];

/**
 * Reads a page in the text worker with the fewest pages in hand, so that one
 * held up (by a heavy page, or by the system) does not hold the others back.
 */
async function readInIdlestWorker(assetId: string, entry: AssetText, pageNumber: number): Promise<PageText> {
  const { TEXT_WORKERS } = await loadPdfjs();
  let index = 0;
  for (let i = 1; i < TEXT_WORKERS; i++) if ((busy[i] ?? 0) < (busy[index] ?? 0)) index = i;
  busy[index] = (busy[index] ?? 0) + 1;
  try {
    return await readPage(await documentFor(assetId, entry, index), pageNumber);
  } finally {
    busy[index]! -= 1;
  }
}

/**
 * Opens an asset's document in every text worker while its book is open, so
 * that its first search does not wait for the workers to start (loading
 * pdf.js in one takes a good part of a second) and to parse the file.
 */
export function preparePdfText(assetId: string, bytes: Blob): void {
  const entry = assetText(assetId, bytes);
  const closings = entry.closings;
  loadPdfjs()
    .then(({ TEXT_WORKERS }) => {
      if (entry.closings !== closings) return;
      for (let index = 0; index < TEXT_WORKERS; index++) documentFor(assetId, entry, index).catch(() => {});
    })
    .catch(() => {});
}

/** Closes an asset's documents in the text workers (its book was closed); the text read stays. */
export function closePdfText(assetId: string): void {
  const entry = texts.get(assetId);
  if (!entry) return;
  const docs = entry.docs;
  entry.docs = [];
  entry.closings += 1;
  // Reads under way finish on the documents they started on; later ones open them again.
  void Promise.allSettled([...entry.reading]).then(() => {
    for (const doc of docs) doc?.then((d) => d.loadingTask.destroy()).catch(() => {});
  });
}

/** The strings of a page's text content, without its marked-content markers. */
export function pageTextOf(content: TextContent): PageText {
  const items: string[] = [];
  const eol: boolean[] = [];
  for (const item of content.items) {
    if (!("str" in item)) continue;
    items.push(item.str);
    eol.push(item.hasEOL);
  }
  return { items, eol };
}

async function readPage(doc: PDFDocumentProxy, pageNumber: number): Promise<PageText> {
  const page = await doc.getPage(pageNumber);
  const text = pageTextOf(await page.getTextContent());
  // The page object's own caches are not needed once its text is kept here.
  page.cleanup();
  return text;
}

/** The text of page `pageNumber` (1-based) of an asset's PDF, read once. */
export function pdfPageText(assetId: string, bytes: Blob, pageNumber: number): Promise<PageText> {
  const entry = assetText(assetId, bytes);
  let page = entry.pages.get(pageNumber);
  if (!page) {
    const reading = readInIdlestWorker(assetId, entry, pageNumber);
    page = reading;
    entry.reading.add(reading);
    void reading.finally(() => entry.reading.delete(reading)).catch(() => {});
    entry.pages.set(pageNumber, page);
    page.catch(() => entry.pages.get(pageNumber) === page && entry.pages.delete(pageNumber));
  }
  return page;
}

/** Whether the page's text is already at hand (no worker round trip). */
export function hasPdfPageText(assetId: string, pageNumber: number): boolean {
  return texts.get(assetId)?.pages.has(pageNumber) ?? false;
}

/** Forgets an asset's text and closes its document in the text worker (its book was deleted). */
export function releasePdfText(assetId: string): void {
  const entry = texts.get(assetId);
  if (!entry) return;
  texts.delete(assetId);
  for (const doc of entry.docs) doc?.then((d) => d.loadingTask.destroy()).catch(() => {});
}
