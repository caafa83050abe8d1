// Export of a book as a PDF with its handwriting. The writer is loaded on first
// use, so the PDF library stays out of the start-up script.

export type { ExportOptions, ExportResult, ExportSource } from "./exportPdf";
export { ExportDialog, type ExportDialogProps } from "./ExportDialog";

/** Loads the writer and builds the PDF; see `exportBookPdf`. */
export async function loadPdfExporter(): Promise<typeof import("./exportPdf")> {
  return import("./exportPdf");
}

