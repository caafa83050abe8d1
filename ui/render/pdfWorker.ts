import workerUrl from "./pdf.worker?worker&url";

// pdf.js parses documents in a worker served beside the application script.
export const pdfWorkerUrl: string = workerUrl;
