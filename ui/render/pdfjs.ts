import { GlobalWorkerOptions, getDocument } from "pdfjs-dist";
import { pdfWorkerUrl } from "./pdfWorker";

GlobalWorkerOptions.workerSrc = pdfWorkerUrl;

export { getDocument };
