export { pdfWorkerUrl } from "./pdfWorker";
export type { DrawTarget, PageRenderer, PageSize } from "./types";
export { rendererFor, renderers } from "./renderers";
export {
  CLOSE_AFTER_MS,
  closeIdlePdfDocuments,
  defaultDensity,
  loadPdfjs,
  pdfCoverThumb,
  pdfDocumentFor,
  pdfPageCount,
  openPdfDocumentCount,
  pdfPageSize,
  prefetchPdfjs,
  releaseDeletedPdfDocuments,
  releasePdfDocument,
  RenderSuperseded,
  renderPdfPage,
  withPdfDocument,
  type PdfDocument,
} from "./pdf";
export { renderPdfTextLayer, type PdfTextLayer } from "./textLayer";
export { hasPdfPageText, pdfPageText, closePdfText, preparePdfText, releasePdfText, type PageText } from "./text";
export { pdfDestinationPage, pdfOutline, pdfPageLinks, type OutlineEntry, type PdfLink, type PdfTarget } from "./navigation";
export { imageSize } from "./image";
export { KEEP_CANVASES_MS, KEPT_BYTES, KEPT_CANVASES, freeKeptCanvases, recycleCanvas, takeCanvas } from "./canvas";
export { crisp, dotColor, dotPositions, dotRadius, gridColor, gridLines, paintPattern, ruledColor, ruledLineYs } from "./blank";
