import workerUrl from "pdfjs-dist/build/pdf.worker.min.mjs?url";

// pdf.js parses documents in a worker served beside the application script.
export const pdfWorkerUrl: string = workerUrl;
