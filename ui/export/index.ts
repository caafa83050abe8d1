// Export of a book as a PDF with its handwriting. The writer is loaded on first
// use, so the PDF library stays out of the start-up script.

export type { ExportOptions, ExportResult, ExportSource } from "./exportPdf";
export { ExportDialog, type ExportDialogProps } from "./ExportDialog";
export { loadPdfExporter } from "./load";

