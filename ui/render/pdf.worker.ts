// The pdf.js worker: the JPEG decoder stand-in first, then pdf.js, which
// starts serving the page as it loads.
import "./workerImageDecoder";
import "pdfjs-dist/build/pdf.worker.min.mjs";
