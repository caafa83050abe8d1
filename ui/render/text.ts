// The text of PDF pages, for search: read by pdf.js in a worker of its own,
// page by page, and kept per asset for as long as the program runs (the text
// of a 1,000-page manual is a few megabytes; reading it again costs seconds).

import type { PDFDocumentProxy } from "pdfjs-dist";
import { loadPdfjs } from "./pdf";

/** One page's text as pdf.js lays it out: its items in order, with where each line ends. */
export interface PageText {
  /** The items' strings. */
  items: string[];
  /** Whether a line ends after the item. */
  eol: boolean[];
}

interface AssetText {
  doc: Promise<PDFDocumentProxy>;
  pages: Map<number, Promise<PageText>>;
}

const texts = new Map<string, AssetText>();

function assetText(assetId: string, bytes: Blob): AssetText {
  let entry = texts.get(assetId);
  if (!entry) {
    const doc = (async () => {
      const { openPdfForText } = await loadPdfjs();
      return openPdfForText(new Uint8Array(await bytes.arrayBuffer())).promise;
    })();
    entry = { doc, pages: new Map() };
    texts.set(assetId, entry);
    // A document that does not open is tried again at the next search.
    doc.catch(() => texts.get(assetId) === entry && texts.delete(assetId));
  }
  return entry;
}

async function readPage(doc: PDFDocumentProxy, pageNumber: number): Promise<PageText> {
  const page = await doc.getPage(pageNumber);
  const content = await page.getTextContent();
  const items: string[] = [];
  const eol: boolean[] = [];
  for (const item of content.items) {
    if (!("str" in item)) continue;
    items.push(item.str);
    eol.push(item.hasEOL);
  }
  // The page object's own caches are not needed once its text is kept here.
  page.cleanup();
  return { items, eol };
}

/** The text of page `pageNumber` (1-based) of an asset's PDF, read once. */
export function pdfPageText(assetId: string, bytes: Blob, pageNumber: number): Promise<PageText> {
  const entry = assetText(assetId, bytes);
  let page = entry.pages.get(pageNumber);
  if (!page) {
    page = entry.doc.then((doc) => readPage(doc, pageNumber));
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
  entry.doc.then((doc) => doc.loadingTask.destroy()).catch(() => {});
}
