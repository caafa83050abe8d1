import type { Asset, PageSource } from "../store";

export interface ImportProgress {
  stage: string;
  current?: number;
  total?: number;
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
  ingest(files: readonly File[], onProgress?: ProgressCallback): Promise<IngestResult>;
}
