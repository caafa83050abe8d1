export { pdfWorkerUrl } from "./pdfWorker";
export type { DrawTarget, PageRenderer, PageSize } from "./types";
export { rendererFor, renderers } from "./renderers";
export {
  defaultDensity,
  pdfCoverThumb,
  pdfDocumentFor,
  pdfPageCount,
  pdfPageSize,
  releasePdfDocument,
  renderPdfPage,
  type PdfDocument,
} from "./pdf";
export { imageSize } from "./image";
export { crisp, dotPositions, gridLines, paintPattern, ruledLineYs } from "./blank";
