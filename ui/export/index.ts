// Export of a book as a PDF with its handwriting. The writer is loaded on first
// use, so the PDF library stays out of the start-up script.

export type { ExportOptions, ExportResult, ExportSource } from "./exportPdf";
export { ExportDialog, type ExportDialogProps } from "./ExportDialog";

/** Loads the writer and builds the PDF; see `exportBookPdf`. */
export async function loadPdfExporter(): Promise<typeof import("./exportPdf")> {
  return import("./exportPdf");
}

/** Hands a finished file to the web view's download handling under its name. */
export function saveDownload(blob: Blob, fileName: string): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = fileName;
  link.rel = "noopener";
  document.body.append(link);
  link.click();
  link.remove();
  // The download has taken the blob by the next task.
  setTimeout(() => URL.revokeObjectURL(url), 0);
}
