/** Loads the PDF writer on first use, so the PDF library stays out of the start-up script. */
export function loadPdfExporter(): Promise<typeof import("./exportPdf")> {
  return import("./exportPdf");
}
