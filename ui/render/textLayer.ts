// A page's text as spans over its picture, placed and sized by pdf.js so that
// they cover the drawn glyphs: selectable text, and the boxes of matches.

import { loadPdfjs, withPdfDocument } from "./pdf";
import { pageTextOf } from "./text";

export interface PdfTextLayer {
  /** One span per text item, in the items' order (empty items included, not attached). */
  spans: HTMLElement[];
  items: string[];
  eol: boolean[];
  cancel: () => void;
}

/**
 * Fills `container` (sized as the page at `width` CSS pixels) with the text of
 * page `pageNumber`. The container needs the layer's sheet (`.pg-text`).
 */
export async function renderPdfTextLayer(
  assetId: string,
  bytes: Blob,
  pageNumber: number,
  container: HTMLElement,
  width: number,
): Promise<PdfTextLayer> {
  const { TextLayer } = await loadPdfjs();
  return withPdfDocument(assetId, bytes, async (doc) => {
    const page = await doc.getPage(pageNumber);
    const natural = page.getViewport({ scale: 1 });
    const viewport = page.getViewport({ scale: width / natural.width });
    const content = await page.getTextContent();
    container.replaceChildren();
    container.style.setProperty("--total-scale-factor", String(viewport.scale));
    const layer = new TextLayer({ textContentSource: content, container, viewport });
    await layer.render();
    return { spans: layer.textDivs as HTMLElement[], ...pageTextOf(content), cancel: () => layer.cancel() };
  });
}
