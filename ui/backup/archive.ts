// The backup archive: the whole library as one zip file, and its restore
// merged by id into the local database.
import { dumpAll, restoreAll, type Asset, type LibraryDump } from "../store";
import { assetPath, checkManifest, type AssetEntry, type BackupManifest } from "./manifest";
import { ZipReader, ZipWriter } from "./zip";

export type BackupProgress = (text: string) => void;

export interface RestoreCounts {
  books: number;
  pages: number;
  strokes: number;
  /** Size of the archive file. */
  bytes: number;
}

const ARCHIVE_MIME = "application/zip";
const NOT_A_BACKUP = "这不是墨舟的备份文件";
const MANIFEST_ENTRY = "pennark.json";
const ASSET_FOLDER = "assets/";
// Part of the archive format that other installations read.
const DEFLATE_LEVEL = 3;

// The manifest's compact JSON text as UTF-8, in pieces of about this many
// characters, so the whole text never has to exist at once.
const MANIFEST_PIECE = 4 << 20;

function* manifestText(dump: LibraryDump, exportedAt: number): Generator<Uint8Array> {
  const encoder = new TextEncoder();
  const assets: AssetEntry[] = dump.assets.map(({ id, mime, name, size }) => ({ id, mime, name, size, path: assetPath(id) }));
  // The same text as JSON.stringify of the whole BackupManifest, keys in its order.
  let text = `{"version":1,"app":"pennark","exportedAt":${JSON.stringify(exportedAt)}`;
  const lists: [keyof BackupManifest, readonly unknown[]][] = [
    ["books", dump.books],
    ["pages", dump.pages],
    ["strokes", dump.strokes],
    ["assets", assets],
  ];
  for (const [key, records] of lists) {
    text += `,"${key}":[`;
    for (let index = 0; index < records.length; index++) {
      text += (index > 0 ? "," : "") + JSON.stringify(records[index]);
      if (text.length >= MANIFEST_PIECE) {
        yield encoder.encode(text);
        text = "";
      }
    }
    text += "]";
  }
  yield encoder.encode(text + "}");
}

/** Packs every book, page, stroke and asset into one zip archive. */
export async function exportArchive(onProgress?: BackupProgress): Promise<Blob> {
  onProgress?.("正在整理数据");
  const zip = new ZipWriter(DEFLATE_LEVEL);
  let assets: Asset[];
  {
    const dump = await dumpAll();
    assets = dump.assets;
    await zip.addFile(MANIFEST_ENTRY, manifestText(dump, Date.now()));
  }
  if (assets.length > 0) zip.addFolder(ASSET_FOLDER);
  for (const asset of assets) {
    onProgress?.(`正在打包 ${asset.name}`);
    await zip.addFile(assetPath(asset.id), [new Uint8Array(await asset.blob.arrayBuffer())]);
  }
  onProgress?.("正在压缩");
  return zip.finish(ARCHIVE_MIME);
}

async function readArchive(file: Blob, onProgress?: BackupProgress) {
  const zip = await ZipReader.open(file);
  const manifest = await zip.read(MANIFEST_ENTRY);
  if (!manifest) throw new Error(NOT_A_BACKUP);
  const lists = checkManifest(JSON.parse(new TextDecoder().decode(manifest)));
  const assets: Asset[] = [];
  for (const { id, mime, name, size, path } of lists.assets) {
    onProgress?.(`正在还原 ${name}`);
    // Checked (length and CRC-32) before it is kept.
    const blob = await zip.readBlob(path, mime);
    // A missing entry is skipped: its pages show the renderer's missing-source error.
    if (!blob) continue;
    assets.push({ id, mime, name, size, blob });
  }
  return { lists, assets };
}

/**
 * Restores an archive made by exportArchive: records whose id exists are
 * replaced, others stay, nothing is deleted. The database is written only in
 * the last step, in one transaction.
 */
export async function restoreArchive(file: Blob, onProgress?: BackupProgress): Promise<RestoreCounts> {
  onProgress?.("正在读取备份文件");
  // Entries are read from the file one at a time, never the whole archive at once.
  const { lists, assets } = await readArchive(file, onProgress);

  onProgress?.("正在写入");
  await restoreAll({ books: lists.books, pages: lists.pages, strokes: lists.strokes, assets });
  return { books: lists.books.length, pages: lists.pages.length, strokes: lists.strokes.length, bytes: file.size };
}

export { backupFileName } from "./names";
