// The backup archive: the whole library as one zip file, and its restore
// merged by id into the local database.
import JSZip from "jszip";
import { dumpAll, restoreAll, type Asset } from "../store";
import { assetPath, checkManifest, type BackupManifest } from "./manifest";

export type BackupProgress = (text: string) => void;

export interface RestoreCounts {
  books: number;
  pages: number;
  strokes: number;
  /** Size of the archive file. */
  bytes: number;
}

export const ARCHIVE_MIME = "application/zip";
export const NOT_A_BACKUP = "这不是墨舟的备份文件";
const MANIFEST_ENTRY = "pennark.json";
// Part of the archive format that other installations read.
const DEFLATE_LEVEL = 3;

/** Packs every book, page, stroke and asset into one zip archive. */
export async function exportArchive(onProgress?: BackupProgress): Promise<Blob> {
  onProgress?.("正在整理数据");
  const { books, pages, strokes, assets } = await dumpAll();
  const manifest: BackupManifest = {
    version: 1,
    app: "pennark",
    exportedAt: Date.now(),
    books,
    pages,
    strokes,
    assets: assets.map(({ id, mime, name, size }) => ({ id, mime, name, size, path: assetPath(id) })),
  };
  const zip = new JSZip();
  zip.file(MANIFEST_ENTRY, JSON.stringify(manifest));
  for (const asset of assets) {
    onProgress?.(`正在打包 ${asset.name}`);
    // Read here rather than by the zip library: it would need a FileReader,
    // which not every page-layer runtime has.
    zip.file(assetPath(asset.id), new Uint8Array(await asset.blob.arrayBuffer()));
  }
  onProgress?.("正在压缩");
  return zip.generateAsync({
    type: "blob",
    mimeType: ARCHIVE_MIME,
    compression: "DEFLATE",
    compressionOptions: { level: DEFLATE_LEVEL },
  });
}

/**
 * Restores an archive made by exportArchive: records whose id exists are
 * replaced, others stay, nothing is deleted. The database is written only in
 * the last step, in one transaction.
 */
export async function restoreArchive(file: Blob, onProgress?: BackupProgress): Promise<RestoreCounts> {
  onProgress?.("正在读取备份文件");
  const zip = await JSZip.loadAsync(new Uint8Array(await file.arrayBuffer()));
  const entry = zip.file(MANIFEST_ENTRY);
  if (!entry) throw new Error(NOT_A_BACKUP);
  const lists = checkManifest(JSON.parse(await entry.async("string")));

  const assets: Asset[] = [];
  for (const { id, mime, name, size, path } of lists.assets) {
    onProgress?.(`正在还原 ${name}`);
    const stored = zip.file(path);
    // A missing entry is skipped: its pages show the renderer's missing-source error.
    if (!stored) continue;
    const bytes = await stored.async("uint8array");
    assets.push({ id, mime, name, size, blob: new Blob([bytes as BlobPart], { type: mime }) });
  }

  onProgress?.("正在写入");
  await restoreAll({ books: lists.books, pages: lists.pages, strokes: lists.strokes, assets });
  return { books: lists.books.length, pages: lists.pages.length, strokes: lists.strokes.length, bytes: file.size };
}

const twoDigits = (value: number) => String(value).padStart(2, "0");

/** "墨舟备份-{yyyyMMdd}-{HHmm}.pennark" in local time. */
export function backupFileName(now: Date = new Date()): string {
  const date = `${String(now.getFullYear()).padStart(4, "0")}${twoDigits(now.getMonth() + 1)}${twoDigits(now.getDate())}`;
  return `墨舟备份-${date}-${twoDigits(now.getHours())}${twoDigits(now.getMinutes())}.pennark`;
}
