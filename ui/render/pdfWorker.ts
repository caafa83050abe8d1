import { GlobalWorkerOptions } from "pdfjs-dist";
import workerUrl from "pdfjs-dist/build/pdf.worker.min.mjs?url";

// pdf.js parses documents in a worker served beside the application script.
GlobalWorkerOptions.workerSrc = workerUrl;

export const pdfWorkerUrl: string = workerUrl;
