export { pdfWorkerUrl } from "./pdfWorker";
