import { newId, type Asset } from "../store";
import { imageSize, pdfCoverThumb, pdfDocumentFor, pdfPageSize, releasePdfDocument } from "../render";
import type { Importer, ImportedPage, IngestResult, ProgressCallback } from "./types";

/** Picker accept list for pickers that take either kind. */
export const anyImportAccept = ".pdf,application/pdf,image/*";

export function titleFromFileName(name: string): string {
  const title = name.replace(/\.[^.]+$/, "").trim();
  return title || "未命名";
}

const imageExtension = /\.(png|jpe?g|webp|gif|bmp|avif)$/i;

export const pdfImporter: Importer = {
  id: "pdf",
  label: "PDF",
  accepts: (file) => file.type === "application/pdf" || /\.pdf$/i.test(file.name),
  async ingest(files, onProgress, signal) {
    const pages: ImportedPage[] = [];
    const assets: Asset[] = [];
    let coverThumb: string | undefined;
    const opened: string[] = [];
    const n = files.length;
    try {
      for (const [index, file] of files.entries()) {
        signal?.throwIfAborted();
        onProgress?.({ stage: "正在读取文件", current: index + 1, total: n, fraction: index / n });
        // The asset holds the picked file itself; only pdf.js gets a copy of its bytes.
        const asset: Asset = { id: newId("asset"), blob: file, mime: "application/pdf", name: file.name, size: file.size };
        opened.push(asset.id);
        const doc = await pdfDocumentFor(asset.id, file);
        assets.push(asset);
        if (coverThumb === undefined) {
          onProgress?.({ stage: "正在生成封面", fraction: index / n });
          coverThumb = await pdfCoverThumb(doc, 300);
        }
        const count = doc.numPages;
        for (let p = 1; p <= count; p++) {
          signal?.throwIfAborted();
          onProgress?.({ stage: "正在读取版面", current: p, total: count, fraction: (index + (p - 1) / count) / n });
          const size = await pdfPageSize(doc, p);
          pages.push({ source: { type: "pdf", assetId: asset.id, page: p }, width: size.width, height: size.height });
        }
      }
    } catch (failure) {
      releaseDocuments(opened);
      throw failure;
    }
    return { title: titleFromFileName(files[0]?.name ?? ""), pages, assets, coverThumb };
  },
};

export const imageImporter: Importer = {
  id: "image",
  label: "图片",
  accepts: (file) => file.type.startsWith("image/") || imageExtension.test(file.name),
  async ingest(files, onProgress, signal) {
    const pages: ImportedPage[] = [];
    const assets: Asset[] = [];
    for (const [index, file] of files.entries()) {
      signal?.throwIfAborted();
      onProgress?.({ stage: "正在处理图片", current: index + 1, total: files.length, fraction: index / files.length });
      const asset: Asset = { id: newId("asset"), blob: file, mime: file.type || "image/jpeg", name: file.name, size: file.size };
      const size = await imageSize(file);
      assets.push(asset);
      pages.push({ source: { type: "image", assetId: asset.id }, width: size.width, height: size.height });
    }
    const title = files.length === 1 ? titleFromFileName(files[0].name) : `图片册 ${files.length} 张`;
    return { title, pages, assets };
  },
};

// A failed ingest stores nothing, so the documents it opened under its new
// asset ids would never be drawn; each holds a pdf.js worker and the parsed file.
function releaseDocuments(assetIds: readonly string[]): void {
  for (const id of assetIds) releasePdfDocument(id);
}

/** Lets go of what an ingest opened when its result will not be stored (a cancelled import). */
export function releaseIngest(result: IngestResult): void {
  releaseDocuments(result.assets.map((asset) => asset.id));
}

/** Tried in this order; the first that accepts a file takes it. */
export const importers: readonly Importer[] = Object.freeze([pdfImporter, imageImporter]);

export function importerFor(file: File): Importer | undefined {
  return importers.find((importer) => importer.accepts(file));
}

export interface ImportGroup {
  importer: Importer;
  files: File[];
}

/** Runs of consecutive files with the same importer, in file order. */
export function groupFiles(files: readonly File[]): ImportGroup[] {
  const groups: ImportGroup[] = [];
  for (const file of files) {
    const importer = importerFor(file);
    if (!importer) throw new Error(`暂不支持这种格式：${file.name || file.type || "未知文件"}`);
    const last = groups.at(-1);
    if (last && last.importer === importer) last.files.push(file);
    else groups.push({ importer, files: [file] });
  }
  return groups;
}

export async function ingestFiles(files: readonly File[], onProgress?: ProgressCallback, signal?: AbortSignal): Promise<IngestResult> {
  if (files.length === 0) throw new Error("没有选择文件");
  // Every file is checked before any is read, so a bad pick fails fast and whole.
  const groups = groupFiles(files);
  const result: IngestResult = { title: "", pages: [], assets: [] };
  try {
    let before = 0;
    for (const group of groups) {
      // Each group's own fraction, as a share of all the files.
      const start = before;
      const share = group.files.length;
      const report: ProgressCallback | undefined = onProgress && ((p) =>
        onProgress(p.fraction === undefined ? p : { ...p, fraction: (start + p.fraction * share) / files.length }));
      const part = await group.importer.ingest(group.files, report, signal);
      before += share;
      if (!result.title && part.title) result.title = part.title;
      if (result.coverThumb === undefined && part.coverThumb !== undefined) result.coverThumb = part.coverThumb;
      result.pages.push(...part.pages);
      result.assets.push(...part.assets);
    }
    if (result.pages.length === 0) throw new Error("没有可导入的页面");
  } catch (failure) {
    releaseDocuments(result.assets.map((asset) => asset.id));
    throw failure;
  }
  if (result.coverThumb === undefined) delete result.coverThumb;
  return result;
}
