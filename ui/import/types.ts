import type { Asset, PageSource } from "../store";

export interface ImportProgress {
  stage: string;
  current?: number;
  total?: number;
  /** How much of the whole import is done, 0 … 1, where the importer can tell. */
  fraction?: number;
}

export type ProgressCallback = (progress: ImportProgress) => void;

export interface ImportedPage {
  source: PageSource;
  width: number;
  height: number;
}

export interface IngestResult {
  title: string;
  pages: ImportedPage[];
  assets: Asset[];
  coverThumb?: string;
}

export type ImporterId = "pdf" | "image";

export interface Importer {
  id: ImporterId;
  label: string;
  accepts(file: File): boolean;
  /** Stops between files and pages once `signal` is aborted, with the abort's reason. */
  ingest(files: readonly File[], onProgress?: ProgressCallback, signal?: AbortSignal): Promise<IngestResult>;
}
