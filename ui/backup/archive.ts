// The backup archive: the whole library as one zip file, and its restore
// merged by id into the local database.
import {
  abandonRestore,
  beginRestore,
  commitRestore,
  dumpAll,
  restoreAssets,
  writeRestoreBatch,
  type Asset,
  type LibraryDump,
} from "../store";
import {
  BackupRepair,
  ManifestError,
  assetPath,
  checkManifest,
  checkRecord,
  notAListText,
  type AssetEntry,
  type BackupManifest,
} from "./manifest";
import { holdInkWrites } from "../ink/writeQueue";
import { ManifestScanner, ScanFailed } from "./manifestScan";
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
const INK_NOT_STORED = "还有手写标注没能保存，请稍后再还原";
const MANIFEST_ENTRY = "pennark.json";
const ASSET_FOLDER = "assets/";
// Part of the archive format that other installations read.
const DEFLATE_LEVEL = 3;

// The manifest's compact JSON text as UTF-8, in pieces of about this many
// characters, so the whole text never has to exist at once.
const MANIFEST_PIECE = 4 << 20;

/** A backup archive, and how many of its records were repaired so that it restores. */
export type ExportedArchive = Blob & { repaired: number };

/**
 * The library as a restore accepts it: each record checked by the restore's
 * rules and repaired where it would be refused. Throws, naming the record,
 * where one cannot be repaired; nothing is written before.
 */
function repaired(dump: LibraryDump): { dump: LibraryDump; count: number } {
  const repair = new BackupRepair();
  const fixed: LibraryDump = {
    books: dump.books.map((r, i) => repair.record("books", r, i)),
    pages: dump.pages.map((r, i) => repair.record("pages", r, i)),
    strokes: dump.strokes.map((r, i) => repair.record("strokes", r, i)),
    assets: dump.assets.map((asset, i) => {
      const entry = { ...asset, path: assetPath(asset.id) };
      const fixed = repair.record("assets", entry, i);
      if (fixed === entry) return asset;
      const { path: _path, ...rest } = fixed;
      return rest;
    }),
  };
  return { dump: fixed, count: repair.repaired };
}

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

/**
 * Packs every book, page, stroke and asset into one zip archive. Records the
 * restore would refuse are repaired (counted in `repaired`) or, where they
 * cannot be, named in the failure.
 */
export async function exportArchive(onProgress?: BackupProgress): Promise<ExportedArchive> {
  onProgress?.("正在整理数据");
  let assets: Asset[];
  let repairs: number;
  const zip = new ZipWriter(DEFLATE_LEVEL);
  {
    const { dump, count } = repaired(await dumpAll());
    assets = dump.assets;
    repairs = count;
    await zip.addFile(MANIFEST_ENTRY, manifestText(dump, Date.now()));
  }
  if (assets.length > 0) zip.addFolder(ASSET_FOLDER);
  for (const asset of assets) {
    onProgress?.(`正在打包 ${asset.name}`);
    await zip.addFile(assetPath(asset.id), [new Uint8Array(await asset.blob.arrayBuffer())]);
  }
  onProgress?.("正在压缩");
  return Object.assign(await zip.finish(ARCHIVE_MIME), { repaired: repairs });
}

// Records written per transaction, and asset bytes written per transaction.
const RECORD_BATCH = 2000;
const ASSET_BATCH_BYTES = 64 << 20;
const ASSET_BATCH_COUNT = 32;

const LIST_KEYS = ["books", "pages", "strokes", "assets"] as const;
type ListKey = (typeof LIST_KEYS)[number];

/** What the restore needs of the manifest once its records are written. */
interface ManifestRead {
  counts: Omit<RestoreCounts, "bytes">;
  assetEntries: AssetEntry[];
}

/** Checks a batch of one list and writes it (records) or keeps it (asset entries). */
async function takeBatch(key: ListKey, records: unknown[], from: number, assetEntries: AssetEntry[]): Promise<void> {
  records.forEach((record, k) => checkRecord(key, record, from + k));
  if (key === "assets") assetEntries.push(...(records as AssetEntry[]));
  else await writeRestoreBatch(key, records as never);
}

/**
 * Writes the manifest's records batch by batch as its bytes are inflated, so
 * that neither its text nor its records are ever whole in the page. Null
 * where the scanner cannot follow the text. Whatever fails, the manifest is
 * read to its end first: damage to it is what the user is told about.
 */
async function streamRecords(zip: ZipReader): Promise<ManifestRead | null> {
  const scanner = new ManifestScanner(new Set(LIST_KEYS), RECORD_BATCH);
  const assetEntries: AssetEntry[] = [];
  let failure: unknown = null;
  for await (const piece of zip.pieces(MANIFEST_ENTRY)!) {
    if (failure) continue;
    try {
      for (const batch of scanner.push(piece)) await takeBatch(batch.key as ListKey, batch.records, batch.from, assetEntries);
    } catch (error) {
      failure = error;
    }
  }
  if (!failure) {
    try {
      scanner.end();
    } catch (error) {
      failure = error;
    }
  }
  if (failure instanceof ScanFailed) return null;
  if (failure) throw failure;
  for (const key of LIST_KEYS) if (scanner.values.has(key)) throw new ManifestError(notAListText(key));
  const length = (key: ListKey) => scanner.lengths.get(key) ?? 0;
  return { counts: { books: length("books"), pages: length("pages"), strokes: length("strokes") }, assetEntries };
}

/**
 * The manifest parsed whole: refused with the parser's own message, or, where
 * the scanner missed something, read all the same. Every record is checked
 * before the first is written.
 */
async function wholeRecords(zip: ZipReader): Promise<ManifestRead> {
  const checked = checkManifest(JSON.parse(new TextDecoder().decode((await zip.read(MANIFEST_ENTRY))!)));
  for (const kind of ["books", "pages", "strokes"] as const) {
    for (let from = 0; from < checked[kind].length; from += RECORD_BATCH) {
      await writeRestoreBatch(kind, checked[kind].slice(from, from + RECORD_BATCH));
    }
  }
  return { counts: { books: checked.books.length, pages: checked.pages.length, strokes: checked.strokes.length }, assetEntries: checked.assets };
}

/**
 * Restores an archive made by exportArchive: records whose id exists are
 * replaced, others stay, nothing is deleted. Every record is checked and
 * every entry's checksum verified before it is kept: records and then assets
 * are written batch by batch, each with its undo; a failure puts the library
 * back as it was, and so does the next start after a restore that did not end.
 * Ink waiting to be stored is stored first, or the restore is refused; ink
 * drawn while it runs is stored after it.
 */
export async function restoreArchive(file: Blob, onProgress?: BackupProgress): Promise<RestoreCounts> {
  onProgress?.("正在读取备份文件");
  // Entries are read from the file one at a time, never the whole archive at once.
  const zip = await ZipReader.open(file);
  if (!zip.hasFile(MANIFEST_ENTRY)) throw new Error(NOT_A_BACKUP);
  // Written during the restore, ink would be overwritten by it, or by its roll-back.
  const releaseInk = await holdInkWrites();
  if (!releaseInk) throw new Error(INK_NOT_STORED);
  try {
    return await restoreHeld(zip, file, onProgress);
  } finally {
    releaseInk();
  }
}

async function restoreHeld(zip: ZipReader, file: Blob, onProgress?: BackupProgress): Promise<RestoreCounts> {
  await beginRestore();
  try {
    let read = await streamRecords(zip);
    if (!read) {
      // Starting again settles what the first attempt wrote.
      await beginRestore();
      read = await wholeRecords(zip);
    }
    let pending: Asset[] = [];
    let pendingBytes = 0;
    for (const { id, mime, name, size, path } of read.assetEntries) {
      onProgress?.(`正在还原 ${name}`);
      // Checked (length and CRC-32) before it is kept.
      const blob = await zip.readBlob(path, mime);
      // A missing entry is skipped: its pages show the renderer's missing-source error.
      if (!blob) continue;
      pending.push({ id, mime, name, size, blob });
      pendingBytes += blob.size;
      if (pendingBytes >= ASSET_BATCH_BYTES || pending.length >= ASSET_BATCH_COUNT) {
        await restoreAssets(pending);
        pending = [];
        pendingBytes = 0;
      }
    }
    await restoreAssets(pending);
    onProgress?.("正在写入");
    await commitRestore();
    return { ...read.counts, bytes: file.size };
  } catch (failure) {
    await abandonRestore().catch((cleanup: unknown) => console.error("restore: could not roll back", cleanup));
    throw failure;
  }
}

export { backupFileName } from "./names";
