// Export and restore of a large library (300 MB of PDF assets, 100,000
// strokes), beside a bare generate and a bare read of the same files with the
// same zip library (fflate: one thread, and its own workers) in the same run,
// and JSZip's bare generate for comparison: MB/s and the browser's peak
// resident memory.
//   npx vitest run --config bench/browser.config.ts bench/backup.browser.bench.ts
import { unzipSync, zip as zipAsync, zipSync } from "fflate";
import JSZip from "jszip";
import { describe, it } from "vitest";
import { commands } from "vitest/browser";
import { exportArchive, restoreArchive } from "../ui/backup/archive";
import { LIBRARY_DB_NAME, dumpAll, putAsset, putBook, putPages, putStrokes, type Page, type Stroke } from "../ui/store";
import type { MemoryFigures } from "./processMemory";

const ASSETS = 30;
const ASSET_BYTES = 10 * 1048576;
const PAGES_PER_BOOK = 100;
const STROKES = 100_000;
const POINTS = 24;

const MB = 1048576;
const gc = () => (globalThis as { gc?: () => void }).gc?.();

// A PDF-like file: mostly compressed-looking (random) stream data with some
// plain content-stream text between, as real PDFs have.
function pdfLike(size: number, seed: number): Uint8Array {
  const bytes = new Uint8Array(size);
  const head = new TextEncoder().encode(`%PDF-1.7\n%seed ${seed}\n`);
  bytes.set(head);
  const text = new TextEncoder().encode("q 0.2 0.25 0.3 RG 0.6 w 72 700 m 540 700 l S Q BT /F1 11 Tf (Lorem ipsum) Tj ET\n");
  for (let at = head.length; at < size; at += 65536) {
    const block = bytes.subarray(at, Math.min(size, at + 65536));
    if ((at / 65536 + seed) % 4 === 0) {
      for (let i = 0; i < block.length; i++) block[i] = text[i % text.length];
    } else {
      crypto.getRandomValues(block);
    }
  }
  return bytes;
}

async function seed(): Promise<{ assetBytes: number }> {
  let assetBytes = 0;
  let strokeNo = 0;
  const strokesPerPage = Math.ceil(STROKES / (ASSETS * PAGES_PER_BOOK));
  for (let b = 0; b < ASSETS; b++) {
    const bytes = pdfLike(ASSET_BYTES, b);
    assetBytes += bytes.length;
    const assetId = `asset_bench_${b}`;
    await putAsset({ id: assetId, blob: new Blob([bytes as BlobPart], { type: "application/pdf" }), mime: "application/pdf", name: `资料 ${b}.pdf`, size: bytes.length });
    const bookId = `book_bench_${b}`;
    await putBook({ id: bookId, title: `资料 ${b}`, coverColor: "#2E4057", createdAt: b, updatedAt: b, lastPageOrder: 0, pageCount: PAGES_PER_BOOK });
    const pages: Page[] = [];
    const strokes: Stroke[] = [];
    for (let p = 0; p < PAGES_PER_BOOK; p++) {
      const pageId = `page_bench_${b}_${p}`;
      pages.push({ id: pageId, bookId, order: p, kind: "pdf", assetId, pdfPage: p + 1, width: 595.2760009765625, height: 841.8900146484375 });
      for (let s = 0; s < strokesPerPage && strokeNo < STROKES; s++, strokeNo++) {
        const points = Array.from({ length: POINTS }, (_, i) => ({ x: 0.1 + Math.random() * 0.8, y: 0.1 + i * 0.01 + Math.random() * 0.001, p: 0.3 + Math.random() * 0.7 }));
        strokes.push({ id: `stroke_bench_${strokeNo}`, pageId, tool: s % 5 === 0 ? "highlighter" : "pen", color: "#1F3A5F", width: 2.5, points, createdAt: 1_700_000_000_000 + strokeNo });
      }
    }
    await putPages(pages);
    await putStrokes(strokes);
  }
  return { assetBytes };
}

// The same files as the export writes, already in memory: only the zip library works.
async function bareFiles(): Promise<{ manifest: string; assets: [string, Uint8Array][] }> {
  const dump = await dumpAll();
  const manifest = JSON.stringify({
    version: 1,
    app: "pennark",
    exportedAt: Date.now(),
    books: dump.books,
    pages: dump.pages,
    strokes: dump.strokes,
    assets: dump.assets.map(({ id, mime, name, size }) => ({ id, mime, name, size, path: `assets/${id}.bin` })),
  });
  const assets: [string, Uint8Array][] = [];
  for (const a of dump.assets) assets.push([`assets/${a.id}.bin`, new Uint8Array(await a.blob.arrayBuffer())]);
  return { manifest, assets };
}

interface Measured<T> {
  ms: number;
  memory: MemoryFigures;
  value: T;
}

async function measure<T>(work: () => Promise<T>): Promise<Measured<T>> {
  gc();
  await new Promise((r) => setTimeout(r, 300));
  await commands.startMemorySampling();
  const t = performance.now();
  const value = await work();
  const ms = performance.now() - t;
  const memory = await commands.stopMemorySampling();
  return { ms, memory, value };
}

function line(label: string, bytes: number, m: Measured<unknown>, librarySize: number): string {
  const rate = bytes / MB / (m.ms / 1000);
  const renderer = (m.memory.rendererPeakKb - m.memory.rendererBaseKb) / 1024;
  const total = (m.memory.totalPeakKb - m.memory.totalBaseKb) / 1024;
  return (
    `  ${label.padEnd(34)} ${(m.ms / 1000).toFixed(1).padStart(6)} s ${rate.toFixed(1).padStart(6)} MB/s   ` +
    `peak growth: page ${renderer.toFixed(0).padStart(5)} MB (${(renderer / librarySize).toFixed(2)}×), ` +
    `all processes ${total.toFixed(0).padStart(5)} MB (${(total / librarySize).toFixed(2)}×); ` +
    `page peak ${(m.memory.rendererPeakKb / 1024).toFixed(0)} MB`
  );
}

describe("backup benchmark", () => {
  it(`exports and restores ${ASSETS} × ${ASSET_BYTES / MB} MB of PDFs and ${STROKES} strokes`, async () => {
    const { assetBytes } = await seed();

    const files = await bareFiles();
    const manifestBytes = new TextEncoder().encode(files.manifest).length;
    const libraryBytes = assetBytes + manifestBytes;
    const librarySize = libraryBytes / MB;
    const jszipGenerate = await measure(async () => {
      const zip = new JSZip();
      zip.file("pennark.json", files.manifest);
      for (const [name, bytes] of files.assets) zip.file(name, bytes);
      return zip.generateAsync({ type: "blob", mimeType: "application/zip", compression: "DEFLATE", compressionOptions: { level: 3 } });
    });
    jszipGenerate.value = new Blob([]);
    const bareGenerate = await measure(async () => {
      const entries: Record<string, Uint8Array> = { "pennark.json": new TextEncoder().encode(files.manifest) };
      for (const [name, bytes] of files.assets) entries[name] = bytes;
      return new Blob([zipSync(entries, { level: 3 }) as BlobPart], { type: "application/zip" });
    });
    const bareParallel = await measure(async () => {
      const entries: Record<string, Uint8Array> = { "pennark.json": new TextEncoder().encode(files.manifest) };
      // fflate's zip copies its input itself (no `consume`): no copy of ours in the timed region.
      for (const [name, bytes] of files.assets) entries[name] = bytes;
      const bytes = await new Promise<Uint8Array>((ok, fail) => zipAsync(entries, { level: 3 }, (error, out) => (error ? fail(error) : ok(out))));
      return new Blob([bytes as BlobPart], { type: "application/zip" });
    });
    bareGenerate.value = new Blob([]);
    const bareArchive = bareParallel.value;
    files.assets.length = 0;
    files.manifest = "";

    const exported = await measure(() => exportArchive());
    const archive = exported.value;
    const file = new File([archive], "bench.pennark", { type: "application/zip" });

    const bareRead = await measure(async () => {
      const entries = unzipSync(new Uint8Array(await file.arrayBuffer()));
      return Object.values(entries).reduce((sum, bytes) => sum + bytes.length, 0);
    });
    const restored = await measure(() => restoreArchive(file));
    if (restored.value.strokes !== STROKES) throw new Error(`restored ${restored.value.strokes} strokes`);
    // The new computer: the same archive into an empty library.
    await new Promise((done, fail) => {
      const request = indexedDB.deleteDatabase(LIBRARY_DB_NAME);
      request.onsuccess = done;
      request.onerror = () => fail(request.error);
    });
    const restoredEmpty = await measure(() => restoreArchive(file));
    if ((await dumpAll()).strokes.length !== STROKES) throw new Error("the empty library did not get every stroke");

    console.log(
      [
        `backup benchmark: ${ASSETS} PDF assets, ${(assetBytes / MB).toFixed(0)} MB; ${STROKES} strokes of ${POINTS} points; ` +
          `manifest ${(manifestBytes / MB).toFixed(1)} MB; library ${librarySize.toFixed(0)} MB; archive ${(archive.size / MB).toFixed(0)} MB ` +
          `(bare ${(bareArchive.size / MB).toFixed(0)} MB)`,
        `  MB/s count the library's bytes (assets + manifest); memory is resident memory growth over the run, sampled every 20 ms`,
        line("JSZip 3.10 bare generate (level 3)", libraryBytes, jszipGenerate, librarySize),
        line("fflate bare zipSync (level 3)", libraryBytes, bareGenerate, librarySize),
        line("fflate bare zip in workers (level 3)", libraryBytes, bareParallel, librarySize),
        line("exportArchive", libraryBytes, exported, librarySize) +
          `   ${(exported.ms / bareGenerate.ms).toFixed(2)}× zipSync, ${(exported.ms / bareParallel.ms).toFixed(2)}× workers`,
        line("fflate bare unzipSync", libraryBytes, bareRead, librarySize),
        line("restoreArchive over the same library", libraryBytes, restored, librarySize) + `   ${(restored.ms / bareRead.ms).toFixed(2)}× bare`,
        line("restoreArchive into an empty one", libraryBytes, restoredEmpty, librarySize) + `   ${(restoredEmpty.ms / bareRead.ms).toFixed(2)}× bare`,
        `  restore's page peak growth against the largest asset plus the manifest: ${[restored, restoredEmpty]
          .map((m) => ((m.memory.rendererPeakKb - m.memory.rendererBaseKb) / 1024 / ((ASSET_BYTES + manifestBytes) / MB)).toFixed(2) + "×")
          .join(" over the same library, ")} into an empty one`,
        `  targets: export ≥ 20 MB/s, peak memory ≤ 2.5× the library; restore ≤ 2× the bare unzip, ` +
          `page peak ≤ 1.3× the largest asset plus the manifest, all processes ≤ 1.5× the library`,
      ].join("\n"),
    );
  });
});
