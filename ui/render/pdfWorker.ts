import workerUrl from "pdfjs-dist/build/pdf.worker.min.mjs?url";

// pdf.js parses documents in a worker served beside the application script;
// importing the script's URL here makes the build emit it as an asset.
export const pdfWorkerUrl: string = workerUrl;
