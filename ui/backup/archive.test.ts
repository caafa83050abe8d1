import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import JSZip from "jszip";
import { afterAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { Asset, Book, Page, Stroke } from "../store";
import { freshModules } from "../tests/support/freshModules";
import { blankPage, bookRecord, stroke as strokeRecord } from "../tests/support/syncWorld";

type Store = typeof import("../store");
type Archive = typeof import("./archive");
let store: Store;
let archive: Archive;

// Each test starts from an empty database and a fresh connection.
beforeEach(async () => {
  [store, archive] = await freshModules(() => Promise.all([import("../store"), import("./archive")]));
});

const work = mkdtempSync(join(tmpdir(), "pennark-backup-"));
afterAll(() => rmSync(work, { recursive: true, force: true }));
let fileNo = 0;
function onDisk(bytes: Uint8Array): string {
  const path = join(work, `archive-${++fileNo}.pennark`);
  writeFileSync(path, bytes);
  return path;
}
const run = (tool: string, ...args: string[]) => execFileSync(tool, args, { encoding: "utf8" });

// Fixed ids and times, so archives of the same library compare equal.
function book(id: string, fields: Partial<Book> = {}): Book {
  return bookRecord({ id, title: `书 ${id}`, coverColor: "#3E5C4B", createdAt: 10, updatedAt: 20, pageCount: 1, ...fields });
}
function page(id: string, bookId: string, order: number, fields: Partial<Page> = {}): Page {
  return blankPage(bookId, order, { id, ...fields });
}
function stroke(id: string, pageId: string, fields: Partial<Stroke> = {}): Stroke {
  return strokeRecord(pageId, {
    id,
    points: [
      { x: 0.1, y: 0.2, p: 0.5 },
      { x: 0.30000000000000004, y: 1.4, p: 1 },
    ],
    createdAt: 30,
    ...fields,
  });
}
function asset(id: string, bytes: Uint8Array, mime: string, name: string): Asset {
  return { id, blob: new Blob([bytes as BlobPart], { type: mime }), mime, name, size: bytes.length };
}

const pdfBytes = new TextEncoder().encode("%PDF-1.4\n" + "0 0 m 10 10 l S\n".repeat(400) + "%%EOF\n");
const pngBytes = Uint8Array.from({ length: 3000 }, (_, i) => (i * 7919) % 251);

// A small library: a PDF book with a cover, an image page, a blank page and ink.
async function seedLibrary() {
  await store.putBook(book("book_b", { coverThumb: "data:image/jpeg;base64,AAAA", lastReadAt: 50, pageCount: 2 }));
  await store.putBook(book("book_a", { sortOrder: 3 }));
  await store.putPages([
    page("page_1", "book_b", 0, { kind: "pdf", assetId: "asset_pdf", pdfPage: 1, pattern: undefined, width: 595.5, height: 842 }),
    page("page_2", "book_b", 1, { kind: "image", assetId: "asset_png", pattern: undefined, width: 64, height: 48 }),
    page("page_3", "book_a", 0),
  ]);
  await store.putStrokes([stroke("stroke_1", "page_1"), stroke("stroke_2", "page_3", { tool: "highlighter", width: 3 })]);
  await store.putAsset(asset("asset_png", pngBytes, "image/png", "图.png"));
  await store.putAsset(asset("asset_pdf", pdfBytes, "application/pdf", "三页.pdf"));
}

// Everything a restore could touch, with asset bytes read out for comparing.
async function snapshot() {
  const dump = await store.dumpAll();
  return {
    books: dump.books,
    pages: dump.pages,
    strokes: dump.strokes,
    assets: await Promise.all(
      dump.assets.map(async ({ blob, ...rest }) => ({ ...rest, type: blob.type, bytes: [...new Uint8Array(await blob.arrayBuffer())] })),
    ),
    tombstones: await store.listTombstones(),
    nas: await store.getMeta("nas.config"),
  };
}

async function bytesOf(blob: Blob): Promise<Uint8Array> {
  return new Uint8Array(await blob.arrayBuffer());
}

// The archive with one bit of an entry's data flipped: its checksum fails when it is read.
function damaged(bytes: Uint8Array, entry: string): File {
  const name = new TextEncoder().encode(entry);
  const data = new DataView(bytes.buffer);
  let local = -1;
  for (let i = 0; i < bytes.length && local < 0; i++) {
    if (data.getUint32(i, true) === 0x04034b50 && name.every((b, k) => bytes[i + 30 + k] === b)) local = i;
  }
  bytes[local + 30 + name.length + 20] ^= 0x40;
  return new File([bytes as BlobPart], "x.pennark");
}

describe("export", () => {
  it("writes a standard zip that an independent reader lists as the format says", async () => {
    await seedLibrary();
    const before = Date.now();
    const blob = await archive.exportArchive();
    expect(blob.type).toBe("application/zip");
    const bytes = await bytesOf(blob);
    const path = onDisk(bytes);

    expect(run("zipinfo", "-1", path).trim().split("\n")).toEqual([
      "pennark.json",
      "assets/",
      "assets/asset_pdf.bin",
      "assets/asset_png.bin",
    ]);
    // JSZip 3.10, which other installations may read archives with.
    const other = await JSZip.loadAsync(bytes);
    expect(Object.values(other.files).map((entry) => [entry.name, entry.dir])).toEqual([
      ["pennark.json", false],
      ["assets/", true],
      ["assets/asset_pdf.bin", false],
      ["assets/asset_png.bin", false],
    ]);
    expect(await other.file("assets/asset_pdf.bin")!.async("uint8array")).toEqual(pdfBytes);
    expect(JSON.parse(await other.file("pennark.json")!.async("string")).assets).toHaveLength(2);
    // Short listing: "-rw… 2.0 unx SIZE bx METHOD DATE TIME NAME"; files are deflated, the folder is a folder.
    const methods = run("zipinfo", "-s", path)
      .split("\n")
      .filter((line) => /^[d-]/.test(line))
      .map((line) => {
        const fields = line.trim().split(/\s+/);
        return [fields[0][0], fields[5], fields.at(-1)];
      });
    expect(methods).toEqual([
      ["-", expect.stringMatching(/^def/), "pennark.json"],
      ["d", expect.any(String), "assets/"],
      ["-", expect.stringMatching(/^def/), "assets/asset_pdf.bin"],
      ["-", expect.stringMatching(/^def/), "assets/asset_png.bin"],
    ]);
    expect(run("unzip", "-tq", path)).toMatch(/No errors detected/);
    expect(run("unzip", "-l", path)).toMatch(/4 files/);
    // Each entry carries the local time it was added (DOS times have two-second steps).
    const two = (n: number) => String(n).padStart(2, "0");
    const stamp = (ms: number) => {
      const d = new Date(ms);
      return `${d.getFullYear()}${two(d.getMonth() + 1)}${two(d.getDate())}.${two(d.getHours())}${two(d.getMinutes())}${two(d.getSeconds())}`;
    };
    const [earliest, latest] = [stamp(before - 2000), stamp(Date.now() + 2000)];
    for (const line of run("zipinfo", "-T", "-s", path).split("\n").filter((l) => /^[d-]/.test(l))) {
      const time = line.trim().split(/\s+/)[6];
      expect(time >= earliest && time <= latest, `${time} within ${earliest}–${latest}`).toBe(true);
    }

    const manifest = JSON.parse(run("unzip", "-p", path, "pennark.json"));
    const dump = await store.dumpAll();
    expect(Object.keys(manifest)).toEqual(["version", "app", "exportedAt", "books", "pages", "strokes", "assets"]);
    expect(manifest.version).toBe(1);
    expect(manifest.app).toBe("pennark");
    expect(manifest.exportedAt).toBeGreaterThanOrEqual(before);
    expect(manifest.exportedAt).toBeLessThanOrEqual(Date.now());
    expect(manifest.books).toEqual(dump.books);
    expect(manifest.pages).toEqual(dump.pages);
    expect(manifest.strokes).toEqual(dump.strokes);
    expect(manifest.assets).toEqual([
      { id: "asset_pdf", mime: "application/pdf", name: "三页.pdf", size: pdfBytes.length, path: "assets/asset_pdf.bin" },
      { id: "asset_png", mime: "image/png", name: "图.png", size: pngBytes.length, path: "assets/asset_png.bin" },
    ]);
    // Compact JSON, and the asset bytes unchanged.
    expect(run("unzip", "-p", path, "pennark.json")).not.toMatch(/\n/);
    expect(new Uint8Array(execFileSync("unzip", ["-p", path, "assets/asset_pdf.bin"]))).toEqual(pdfBytes);
    expect(new Uint8Array(execFileSync("unzip", ["-p", path, "assets/asset_png.bin"]))).toEqual(pngBytes);
  });

  it("is read whole, every checksum verified, by zipinfo, Python, bsdtar, 7-Zip and Java's streaming reader", async () => {
    await seedLibrary();
    const path = onDisk(await bytesOf(await archive.exportArchive()));
    const names = ["pennark.json", "assets/", "assets/asset_pdf.bin", "assets/asset_png.bin"];
    expect(run("zipinfo", "-1", path).trim().split("\n")).toEqual(names);
    // No entry's local header asks for a data descriptor (general purpose bit 3).
    expect(run("zipinfo", "-v", path)).not.toMatch(/extended local header:\s+yes/);
    const python = String.raw`
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    print("\n".join(i.filename for i in z.infolist()))`;
    expect(run("python3", "-c", python, path).trim().split("\n")).toEqual(names);
    expect(run("bsdtar", "-tf", path).trim().split("\n")).toEqual(names);
    expect(execFileSync("bsdtar", ["-xOf", path, "assets/asset_pdf.bin"])).toEqual(Buffer.from(pdfBytes));
    expect(run("7zz", "t", path)).toMatch(/Everything is Ok/);
    // ZipInputStream reads entry after entry from the stream, checking each CRC-32.
    const java = join(work, "ReadZip.java");
    writeFileSync(
      java,
      `import java.io.*; import java.util.zip.*;
public class ReadZip { public static void main(String[] a) throws Exception {
  try (ZipInputStream in = new ZipInputStream(new FileInputStream(a[0]))) {
    for (ZipEntry e; (e = in.getNextEntry()) != null; ) { long n = in.readAllBytes().length; System.out.println(e.getName() + " " + n); }
  } } }`,
    );
    expect(run("java", java, path).trim().split("\n")).toEqual([
      expect.stringMatching(/^pennark\.json \d+$/),
      "assets/ 0",
      `assets/asset_pdf.bin ${pdfBytes.length}`,
      `assets/asset_png.bin ${pngBytes.length}`,
    ]);
  });

  it("compresses large entries in workers and still writes them in order, unchanged", async () => {
    // Three assets over the worker threshold; the middle one compressible.
    const sizes = [3 << 20, 5 << 20, (1 << 20) + 7];
    const blobs = sizes.map((size, i) => {
      const bytes = new Uint8Array(size);
      if (i === 1) bytes.forEach((_, j) => (bytes[j] = j % 251));
      else for (let at = 0; at < size; at += 65536) crypto.getRandomValues(bytes.subarray(at, at + 65536));
      return bytes;
    });
    for (const [i, bytes] of blobs.entries()) await store.putAsset(asset(`asset_${i}`, bytes, "application/pdf", `${i}.pdf`));
    const path = onDisk(await bytesOf(await archive.exportArchive()));
    expect(run("zipinfo", "-1", path).trim().split("\n")).toEqual(["pennark.json", "assets/", "assets/asset_0.bin", "assets/asset_1.bin", "assets/asset_2.bin"]);
    expect(run("unzip", "-tq", path)).toMatch(/No errors detected/);
    for (const [i, bytes] of blobs.entries()) {
      expect(Buffer.compare(execFileSync("unzip", ["-p", path, `assets/asset_${i}.bin`], { maxBuffer: 64 << 20 }), bytes)).toBe(0);
    }
  });

  it("reports its stages, one per asset by name", async () => {
    await seedLibrary();
    const stages: string[] = [];
    await archive.exportArchive((text) => stages.push(text));
    expect(stages).toEqual(["正在整理数据", "正在打包 三页.pdf", "正在打包 图.png", "正在压缩"]);
  });

  it("an empty library gives only pennark.json with empty lists, and restores as nothing", async () => {
    const blob = await archive.exportArchive();
    const path = onDisk(await bytesOf(blob));
    expect(run("zipinfo", "-1", path).trim().split("\n")).toEqual(["pennark.json"]);
    const manifest = JSON.parse(run("unzip", "-p", path, "pennark.json"));
    expect([manifest.books, manifest.pages, manifest.strokes, manifest.assets]).toEqual([[], [], [], []]);
    const counts = await archive.restoreArchive(new File([readFileSync(path)], "empty.pennark"));
    expect(counts).toEqual({ books: 0, pages: 0, strokes: 0, bytes: blob.size });
    expect((await snapshot()).books).toEqual([]);
  });
});

describe("a backup always restores", () => {
  it("repairs every value a restore would refuse by the NAS readers' defaults, says how many, and restores into a fresh profile", async () => {
    const now = Date.now();
    // Values the store takes from the NAS or an older version; JSON writes the non-finite ones as null.
    await store.putBook({ ...book("book_bad"), title: 5 as never, createdAt: NaN, pageCount: Infinity, lastReadAt: "x" as never });
    await store.putBook(book("book_ok"));
    await store.putPages([
      { ...page("page_bad", "book_bad", 0), width: NaN, height: "1123" as never, order: -Infinity, pdfPage: "2" as never },
      { ...page("page_kind", "book_bad", 1), kind: undefined as never, pattern: 7 as never },
      page("page_ok", "book_ok", 0),
    ]);
    await store.putStrokes([
      stroke("stroke_bad", "page_bad", {
        width: NaN,
        color: null as never,
        createdAt: Infinity,
        points: [{ x: 0.1, y: 0.2, p: 0.5 }, { x: NaN, y: 0.3, p: 0.5 }, { x: 0.4, y: Infinity, p: 0.5 }, { x: 0.5, y: 0.6, p: 1 }],
      }),
      stroke("stroke_ok", "page_ok"),
    ]);
    await store.putAsset({ ...asset("asset_bad", pngBytes, "image/png", "x.png"), name: undefined as never, size: NaN });
    const exported = await archive.exportArchive();
    expect(exported.repaired).toBe(5);

    globalThis.indexedDB = new IDBFactory();
    vi.resetModules();
    store = await import("../store");
    archive = await import("./archive");
    expect(await archive.restoreArchive(new File([exported], "x.pennark"))).toMatchObject({ books: 2, pages: 3, strokes: 2 });
    const after = await snapshot();
    const bad = after.books.find((b) => b.id === "book_bad")!;
    expect(bad).toMatchObject({ title: "未命名", pageCount: 2 });
    expect(bad.createdAt).toBeGreaterThanOrEqual(now);
    expect(bad).not.toHaveProperty("lastReadAt");
    expect(after.pages.find((p) => p.id === "page_bad")).toMatchObject({ width: 794, height: 1123 });
    expect(after.pages.find((p) => p.id === "page_bad")).not.toHaveProperty("pdfPage");
    expect(after.pages.find((p) => p.id === "page_kind")).toMatchObject({ kind: "blank" });
    expect(after.pages.find((p) => p.id === "page_kind")).not.toHaveProperty("pattern");
    expect(after.strokes.find((s) => s.id === "stroke_bad")).toMatchObject({
      width: 2.5,
      color: "#1F3A5F",
      createdAt: 0,
      points: [{ x: 0.1, y: 0.2, p: 0.5 }, { x: 0.5, y: 0.6, p: 1 }],
    });
    expect(after.assets).toEqual([
      { id: "asset_bad", mime: "image/png", name: "asset_bad", size: pngBytes.length, type: "image/png", bytes: [...pngBytes] },
    ]);
    // The sound records come back as they were.
    expect(after.strokes.find((s) => s.id === "stroke_ok")).toEqual(stroke("stroke_ok", "page_ok"));
  });

  it.each<[string, () => Promise<void>, string]>([
    ["a page without its book", () => store.putPages([{ ...page("page_lost", "x", 0), bookId: undefined as never }]), "无法导出备份：第 1 条页面记录（page_lost）有误：缺少 bookId"],
    ["a stroke whose page is a number", () => store.putStrokes([stroke("stroke_lost", 9 as never)]), "无法导出备份：第 1 条手写标注记录（stroke_lost）有误：pageId 应是文本"],
  ])("names %s and stops", async (_name, seed, expected) => {
    await seed();
    await expect(archive.exportArchive()).rejects.toThrow(expected);
  });
});

describe("restore", () => {
  it("brings an exported library back into an empty database, and a second restore changes nothing", async () => {
    await seedLibrary();
    const original = await snapshot();
    const blob = await archive.exportArchive();
    const file = new File([blob], "备份.pennark");

    globalThis.indexedDB = new IDBFactory();
    vi.resetModules();
    store = await import("../store");
    archive = await import("./archive");
    const stages: string[] = [];
    const counts = await archive.restoreArchive(file, (text) => stages.push(text));
    expect(counts).toEqual({ books: 2, pages: 3, strokes: 2, bytes: file.size });
    expect(stages).toEqual(["正在读取备份文件", "正在还原 三页.pdf", "正在还原 图.png", "正在写入"]);
    expect(await snapshot()).toEqual(original);

    await archive.restoreArchive(file);
    expect(await snapshot()).toEqual(original);
  });

  it("merges by id: archived records replace stored ones, local-only pages keep their orders", async () => {
    await store.putBook(book("book_x", { title: "旧" }));
    await store.putPages([page("page_x1", "book_x", 0), page("page_x2", "book_x", 1)]);
    const blob = await archive.exportArchive();
    await store.putBook(book("book_x", { title: "改过", pageCount: 3 }));
    await store.putPages([page("page_x1", "book_x", 2, { pattern: "grid" }), page("page_local", "book_x", 7)]);
    await store.putBook(book("book_local"));

    await archive.restoreArchive(new File([blob], "a.pennark"));
    const after = await snapshot();
    expect(after.books.map((b) => [b.id, b.title])).toEqual([
      ["book_local", "书 book_local"],
      ["book_x", "旧"],
    ]);
    expect(after.pages.map((p) => [p.id, p.order, p.pattern])).toEqual([
      ["page_local", 7, "ruled"],
      ["page_x1", 0, "ruled"],
      ["page_x2", 1, "ruled"],
    ]);
  });

  it("restores an archive written by another zip writer from the documented format", async () => {
    // Python's zipfile builds the archive; the manifest is typed out from the
    // format's table, not made by our export.
    const path = join(work, "python.pennark");
    const script = String.raw`
import json, sys, zipfile
manifest = {
  "version": 1, "app": "pennark", "exportedAt": 1700000000000,
  "books": [{"id": "book_py", "title": "平板上的书", "coverColor": "#8C4A3C", "createdAt": 1, "updatedAt": 2,
             "lastPageOrder": 1, "pageCount": 2, "lastReadAt": 3}],
  "pages": [{"id": "page_py1", "bookId": "book_py", "order": 0, "kind": "pdf", "assetId": "asset_py", "pdfPage": 1,
             "width": 612, "height": 792},
            {"id": "page_py2", "bookId": "book_py", "order": 1, "kind": "blank", "pattern": "grid",
             "width": 794, "height": 1123}],
  "strokes": [{"id": "stroke_py", "pageId": "page_py2", "tool": "highlighter", "color": "#F2C94C", "width": 3.5,
               "points": [{"x": 0.25, "y": 0.5, "p": 0.5}, {"x": 0.75, "y": 0.5, "p": 0.8}], "createdAt": 4}],
  "assets": [{"id": "asset_py", "mime": "application/pdf", "name": "py.pdf", "size": 9, "path": "assets/asset_py.bin"}],
}
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED, compresslevel=3) as z:
    z.writestr("pennark.json", json.dumps(manifest, ensure_ascii=False))
    z.writestr("assets/", b"")
    z.writestr("assets/asset_py.bin", b"%PDF-1.4\n")
`;
    execFileSync("python3", ["-c", script, path]);
    const counts = await archive.restoreArchive(new File([readFileSync(path)], "python.pennark"));
    expect(counts).toEqual({ books: 1, pages: 2, strokes: 1, bytes: readFileSync(path).length });
    const after = await snapshot();
    expect(after.books).toEqual([
      { id: "book_py", title: "平板上的书", coverColor: "#8C4A3C", createdAt: 1, updatedAt: 2, lastPageOrder: 1, pageCount: 2, lastReadAt: 3 },
    ]);
    expect(after.pages.map((p) => p.id)).toEqual(["page_py1", "page_py2"]);
    expect(after.strokes[0].points[1]).toEqual({ x: 0.75, y: 0.5, p: 0.8 });
    expect(after.assets).toEqual([
      { id: "asset_py", mime: "application/pdf", name: "py.pdf", size: 9, type: "application/pdf", bytes: [...new TextEncoder().encode("%PDF-1.4\n")] },
    ]);
  });

  it("skips an asset whose entry is gone and restores the rest with the full counts", async () => {
    await seedLibrary();
    const path = onDisk(await bytesOf(await archive.exportArchive()));
    run("zip", "-q", "-d", path, "assets/asset_png.bin");
    globalThis.indexedDB = new IDBFactory();
    vi.resetModules();
    store = await import("../store");
    archive = await import("./archive");

    const counts = await archive.restoreArchive(new File([readFileSync(path)], "x.pennark"));
    expect(counts).toMatchObject({ books: 2, pages: 3, strokes: 2 });
    const after = await snapshot();
    expect(after.assets.map((a) => a.id)).toEqual(["asset_pdf"]);
    expect(after.pages.map((p) => p.id)).toEqual(["page_1", "page_2", "page_3"]);
  });

  it("leaves the NAS settings and unrelated tombstones alone, and takes back the tombstones of what it restores", async () => {
    await seedLibrary();
    const blob = await archive.exportArchive();
    await store.setMeta("nas.config", { baseUrl: "http://127.0.0.1:1/dav/", username: "me" });
    await store.deleteStrokes(["stroke_2"]);
    await store.deleteBook("book_b");
    await store.putBook(book("book_gone"));
    await store.putPages([page("page_gone", "book_gone", 0)]);
    await store.deleteBook("book_gone");

    await archive.restoreArchive(new File([blob], "a.pennark"));
    const after = await snapshot();
    expect(after.nas).toEqual({ baseUrl: "http://127.0.0.1:1/dav/", username: "me" });
    expect(after.books.map((b) => b.id)).toEqual(["book_a", "book_b"]);
    // The restored book and its pages no longer read as deleted; everything else stays recorded.
    expect(after.tombstones.map((t) => t.id).sort()).toEqual(["tomb_b_book_gone", "tomb_p_page_gone", "tomb_s_page_3_stroke_2"]);
  });
});

describe("an interrupted restore", () => {
  // The page ends: a new connection and fresh modules over the same database.
  async function restart() {
    vi.resetModules();
    store = await import("../store");
    archive = await import("./archive");
  }

  async function metaKeys() {
    const db = await store.openLibraryDb();
    return (await db.getAllKeys("meta")).filter((key) => String(key).startsWith("restore."));
  }

  it.each([
    ["before its end, is rolled back at the next start: added records and assets gone, replaced ones and tombstones back", false],
    ["once ended, stays", true],
  ] as const)("%s", async (_name, ended) => {
    await seedLibrary();
    await store.deletePage("page_3");
    const before = await snapshot();
    await store.beginRestore();
    await store.writeRestoreBatch("books", [book("book_new"), book("book_a", { title: "改过的" })]);
    await store.writeRestoreBatch("pages", [page("page_new", "book_new", 0), page("page_3", "book_a", 0, { pattern: "grid" })]);
    // The same stroke twice in one batch, and a stroke already stored as it is.
    await store.writeRestoreBatch("strokes", [stroke("stroke_new", "page_new"), stroke("stroke_1", "page_1"), stroke("stroke_new", "page_new", { width: 9 })]);
    await store.writeRestoreBatch("strokes", [stroke("stroke_2", "page_3", { tool: "pen" })]);
    await store.restoreAssets([asset("asset_new", pngBytes, "image/png", "新.png"), asset("asset_png", pngBytes, "image/png", "图.png")]);
    if (ended) await store.commitRestore();
    await restart();
    await store.settleInterruptedRestore();
    expect(await metaKeys()).toEqual([]);
    const after = await snapshot();
    if (!ended) {
      expect(after).toEqual(before);
      return;
    }
    expect(after.books.map((b) => [b.id, b.title, b.pageCount])).toEqual([["book_a", "改过的", 1], ["book_b", "书 book_b", 2], ["book_new", "书 book_new", 1]]);
    expect(after.pages.find((p) => p.id === "page_3")?.pattern).toBe("grid");
    expect(after.tombstones.map((t) => t.id)).not.toContain("tomb_p_page_3");
    expect(after.strokes.map((s) => [s.id, s.tool, s.width])).toEqual([["stroke_1", "pen", 2.5], ["stroke_2", "pen", 2.5], ["stroke_new", "pen", 9]]);
    expect(after.assets.map((a) => a.id)).toEqual(["asset_new", "asset_pdf", "asset_png"]);
  });

  it("a roll-back cut short goes on at the next start", async () => {
    await seedLibrary();
    const before = await snapshot();
    await store.beginRestore();
    await store.writeRestoreBatch("books", [book("book_a", { title: "改过的" })]);
    await store.writeRestoreBatch("strokes", [stroke("stroke_1", "page_1", { color: "#FF0000" }), stroke("stroke_9", "page_1")]);
    // The first step of a roll-back, as abandonRestore takes it; then the page ends.
    const db = await store.openLibraryDb();
    const marker = await store.getMeta<{ kinds: string[] }>(store.RESTORE_MARKER);
    const undo = (await db.get("meta", "restore.undo.1"))!.value as { replaced: Stroke[]; added: string[] };
    const tx = db.transaction(["meta", "strokes"], "readwrite");
    for (const id of undo.added) void tx.objectStore("strokes").delete(id);
    for (const record of undo.replaced) void tx.objectStore("strokes").put(record);
    void tx.objectStore("meta").delete("restore.undo.1");
    void tx.objectStore("meta").put({ key: store.RESTORE_MARKER, value: { ...marker, kinds: marker!.kinds.slice(0, 1) } });
    await tx.done;
    await restart();
    await store.settleInterruptedRestore();
    expect(await metaKeys()).toEqual([]);
    expect(await snapshot()).toEqual(before);
  });

  it("a new restore settles one left midway before it starts", async () => {
    await seedLibrary();
    const blob = await archive.exportArchive();
    await store.beginRestore();
    await store.writeRestoreBatch("books", [book("book_left")]);
    await restart();
    await archive.restoreArchive(new File([blob], "a.pennark"));
    expect((await snapshot()).books.map((b) => b.id)).toEqual(["book_a", "book_b"]);
  });
});

describe("restore failures leave the database unchanged", () => {
  // A zip made with Python from the given entries (name → text).
  function zipOf(entries: Record<string, string>): File {
    const path = join(work, `case-${++fileNo}.zip`);
    const script = `import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for name, text in json.loads(sys.argv[2]).items():
        z.writestr(name, text)`;
    execFileSync("python3", ["-c", script, path, JSON.stringify(entries)]);
    return new File([readFileSync(path)], "case.zip");
  }
  const manifestWith = (lists: Record<string, unknown>) =>
    zipOf({ "pennark.json": JSON.stringify({ version: 1, app: "pennark", exportedAt: 1, ...lists }) });
  const good = { books: [book("book_ok")], pages: [page("page_ok", "book_ok", 0)], strokes: [stroke("stroke_ok", "page_ok")] };

  const cases: [string, () => File | Blob, string | RegExp][] = [
    ["a zip without pennark.json", () => zipOf({ "other.json": "{}", "books/pennark.json": "{}" }), "这不是墨舟的备份文件"],
    ["a file that is not a zip", () => new File(["%PDF-1.4 not a zip at all"], "x.pennark"), "这个文件不是 zip 压缩包，或者已经损坏"],
    ["an empty file", () => new File([], "x.pennark"), /./],
    ["a manifest that is not JSON", () => zipOf({ "pennark.json": "{\"books\": [" }), /JSON|Unexpected|end/i],
    ["a manifest that is not an object", () => zipOf({ "pennark.json": "[1, 2]" }), "备份文件里的 pennark.json 不是一个对象"],
    ["a list that is not a list", () => manifestWith({ ...good, pages: { a: 1 } }), "备份文件里的 pages 应是列表"],
    [
      "a book without a text id",
      () => manifestWith({ ...good, books: [book("book_ok"), { ...book("x"), id: 7 }] }),
      "备份文件里的第 2 条书记录有误：id 应是非空文本",
    ],
    [
      "a book without its title",
      () => manifestWith({ ...good, books: [{ ...book("book_t"), title: undefined }] }),
      "备份文件里的第 1 条书记录（book_t）有误：缺少 title",
    ],
    [
      "a page whose width is a string",
      () => manifestWith({ ...good, pages: [page("page_ok", "book_ok", 0), { ...page("page_w", "book_ok", 1), width: "794" }] }),
      "备份文件里的第 2 条页面记录（page_w）有误：width 应是数字",
    ],
    [
      "a page whose pdfPage is a string",
      () => manifestWith({ ...good, pages: [page("page_n", "book_ok", 0, { kind: "pdf", assetId: "a", pdfPage: "1" as never })] }),
      "备份文件里的第 1 条页面记录（page_n）有误：pdfPage 应是数字",
    ],
    [
      "a stroke with a point lacking its pressure",
      () => manifestWith({ ...good, strokes: [stroke("stroke_p", "page_ok", { points: [{ x: 0, y: 0 } as never] })] }),
      "备份文件里的第 1 条手写标注记录（stroke_p）有误：points 应是由 x、y、p 数字组成的点列表",
    ],
    ["a stroke that is no object", () => manifestWith({ ...good, strokes: [null] }), "备份文件里的第 1 条手写标注记录有误：不是一个对象"],
    [
      "an asset entry without a path",
      () => manifestWith({ ...good, assets: [{ id: "asset_q", mime: "image/png", name: "q.png", size: 1 }] }),
      "备份文件里的第 1 条附件记录（asset_q）有误：缺少 path",
    ],
  ];

  it.each(cases)("%s", async (_name, make, expected) => {
    await seedLibrary();
    await store.setMeta("nas.config", { baseUrl: "http://127.0.0.1:1/" });
    await store.deletePage("page_3");
    const before = await snapshot();
    const failure = await archive.restoreArchive(make()).then(
      () => null,
      (e: unknown) => e,
    );
    expect(failure).toBeInstanceOf(Error);
    const message = (failure as Error).message;
    if (typeof expected === "string") expect(message).toBe(expected);
    else {
      expect(message).toMatch(expected);
      expect(message).not.toBe("这不是墨舟的备份文件");
    }
    expect(await snapshot()).toEqual(before);
  });

  // A sound backup made with Python: the manifest and two assets, one deflated
  // ("asset_d") and one stored ("asset_s"), then damaged by `harm`.
  const assetD = new TextEncoder().encode("deflated asset ".repeat(300));
  const assetS = Uint8Array.from({ length: 4000 }, (_, i) => (i * 31) % 256);
  function harmed(harm: (bytes: Uint8Array, at: (name: string) => { local: number; central: number; data: number }) => void, extra = ""): File {
    const path = join(work, `case-${++fileNo}.zip`);
    const manifest = {
      version: 1, app: "pennark", exportedAt: 1, ...good,
      assets: [
        { id: "asset_d", mime: "application/pdf", name: "d.pdf", size: assetD.length, path: "assets/asset_d.bin" },
        { id: "asset_s", mime: "image/png", name: "s.png", size: assetS.length, path: "assets/asset_s.bin" },
      ],
    };
    const script = `import sys, zipfile, warnings
warnings.simplefilter("ignore")
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("pennark.json", sys.argv[2], compress_type=zipfile.ZIP_DEFLATED)
    z.writestr("assets/asset_d.bin", open(sys.argv[3], "rb").read(), compress_type=zipfile.ZIP_DEFLATED)
    z.writestr("assets/asset_s.bin", open(sys.argv[4], "rb").read(), compress_type=zipfile.ZIP_STORED)
${extra}`;
    execFileSync("python3", ["-c", script, path, JSON.stringify(manifest), onDisk(assetD), onDisk(assetS)]);
    const bytes = new Uint8Array(readFileSync(path));
    const data = new DataView(bytes.buffer);
    // Where an entry's local header, central header and data start.
    const at = (name: string) => {
      const nameBytes = new TextEncoder().encode(name);
      const find = (signature: number, nameAt: number) => {
        for (let i = 0; i + nameAt + nameBytes.length <= bytes.length; i++) {
          if (data.getUint32(i, true) === signature && nameBytes.every((b, k) => bytes[i + nameAt + k] === b)) return i;
        }
        throw new Error(`no ${name}`);
      };
      const local = find(0x04034b50, 30);
      return { local, central: find(0x02014b50, 46), data: local + 30 + data.getUint16(local + 26, true) + data.getUint16(local + 28, true) };
    };
    harm(bytes, at);
    return new File([bytes], "harmed.pennark");
  }
  const setU32 = (bytes: Uint8Array, at: number, value: number) => new DataView(bytes.buffer).setUint32(at, value, true);
  const u32 = (bytes: Uint8Array, at: number) => new DataView(bytes.buffer).getUint32(at, true);

  const damagedArchives: [string, () => File, string][] = [
    ["a bit flipped inside a deflated asset", () => harmed((b, at) => (b[at("assets/asset_d.bin").data + 9] ^= 0x10)), "备份文件里的 assets/asset_d.bin 已损坏"],
    ["a bit flipped inside a stored asset", () => harmed((b, at) => (b[at("assets/asset_s.bin").data + 2000] ^= 0x01)), "备份文件里的 assets/asset_s.bin 已损坏"],
    ["a bit flipped inside the manifest", () => harmed((b, at) => (b[at("pennark.json").data + 3] ^= 0x04)), "备份文件里的 pennark.json 已损坏"],
    [
      "two directory entries sharing one entry's data",
      () => harmed((b, at) => setU32(b, at("assets/asset_s.bin").central + 42, at("assets/asset_d.bin").local)),
      "备份文件里的 assets/asset_d.bin 已损坏",
    ],
    [
      "an entry whose data runs into the next entry",
      () => harmed((b, at) => {
        const central = at("assets/asset_d.bin").central;
        setU32(b, central + 20, u32(b, central + 20) + 200);
      }),
      "备份文件里的 assets/asset_d.bin 已损坏",
    ],
    [
      "a declared size smaller than the data inflates to",
      () => harmed((b, at) => setU32(b, at("assets/asset_d.bin").central + 24, assetD.length - 1)),
      "备份文件里的 assets/asset_d.bin 已损坏",
    ],
    [
      "a declared size larger than the data inflates to",
      () => harmed((b, at) => setU32(b, at("assets/asset_d.bin").central + 24, assetD.length + 1)),
      "备份文件里的 assets/asset_d.bin 已损坏",
    ],
    [
      "a declared size beyond what DEFLATE can expand to",
      () => harmed((b, at) => setU32(b, at("assets/asset_d.bin").central + 24, 0x7fffffff)),
      "备份文件里的 assets/asset_d.bin 已损坏",
    ],
    [
      "a stored entry whose sizes differ",
      () => harmed((b, at) => setU32(b, at("assets/asset_s.bin").central + 24, assetS.length * 2)),
      "备份文件里的 assets/asset_s.bin 已损坏",
    ],
    [
      "two entries of one name",
      () => harmed(() => {}, `    z.writestr("assets/asset_s.bin", b"other", compress_type=zipfile.ZIP_STORED)`),
      "备份文件里有两个 assets/asset_s.bin，无法确定该用哪一个",
    ],
  ];

  it("puts back the records and tombstones a failing restore had already replaced", async () => {
    await seedLibrary();
    // The last asset's data, damaged: the records are written by the time it is read.
    const file = damaged(await bytesOf(await archive.exportArchive()), "assets/asset_png.bin");
    await store.updateBook("book_a", { title: "本地改过" });
    await store.deletePage("page_3");
    const before = await snapshot();
    await expect(archive.restoreArchive(file)).rejects.toThrow("备份文件里的 assets/asset_png.bin 已损坏");
    expect(await snapshot()).toEqual(before);
  });

  it("restores the sound archive the damaged cases start from", async () => {
    await archive.restoreArchive(harmed(() => {}));
    expect((await snapshot()).assets.map((a) => [a.id, a.bytes.length])).toEqual([["asset_d", assetD.length], ["asset_s", assetS.length]]);
  });

  it.each(damagedArchives)("%s", async (_name, make, expected) => {
    await seedLibrary();
    const before = await snapshot();
    await expect(archive.restoreArchive(make())).rejects.toThrow(expected);
    expect(await snapshot()).toEqual(before);
  });

  it("takes the last of a repeated list, as JSON.parse does, and keeps nothing of the first", async () => {
    const text = `{"version":1,"app":"pennark","exportedAt":1,"books":${JSON.stringify([book("book_first")])},"books":${JSON.stringify([book("book_last")])}}`;
    expect(await archive.restoreArchive(zipOf({ "pennark.json": text }))).toMatchObject({ books: 1 });
    expect((await snapshot()).books.map((b) => b.id)).toEqual(["book_last"]);
  });

  it("accepts what the store itself may hold: kind fields absent or null, optional fields null", async () => {
    const file = manifestWith({
      books: [{ ...book("book_n"), lastReadAt: null, sortOrder: null }],
      pages: [
        { ...page("page_n1", "book_n", 0), kind: "pdf", pattern: null, assetId: null, pdfPage: null },
        { id: "page_n2", bookId: "book_n", order: 1, kind: "image", width: 10, height: 10 },
      ],
    });
    expect(await archive.restoreArchive(file)).toMatchObject({ books: 1, pages: 2, strokes: 0 });
    expect((await snapshot()).pages.map((p) => p.id)).toEqual(["page_n1", "page_n2"]);
  });
});

describe("ink edits and a restore", () => {
  let edits: typeof import("../ink/edits");
  let host: typeof import("../host");
  beforeEach(async () => {
    [edits, host] = await Promise.all([import("../ink/edits"), import("../host")]);
    vi.spyOn(console, "error").mockImplementation(() => {});
  });

  const away = () => {
    throw new DOMException("storage went away", "UnknownError");
  };
  // An edit of stroke_1 whose write failed: it waits, its next try far off.
  async function waitingEdit(ink: InstanceType<typeof edits.InkEdits>, edited: Stroke) {
    const { forceCloseDatabase } = await import("fake-indexeddb");
    const { unwrap } = await import("idb");
    forceCloseDatabase(unwrap(await store.openLibraryDb()) as never);
    const open = vi.spyOn(indexedDB, "open").mockImplementation(away);
    ink.applyInkCommit("page_1", [edited], []);
    await ink.settled();
    expect(ink.saveFailing).toBe(true);
    return open;
  }

  // The archive holds stroke_1 at width 2.5, the library at 4, the edit makes it 6.
  it.each([
    ["made before the restore, is stored first and replaced by it", "before", "sound", 2.5],
    ["made before a restore that fails, is stored first and kept over the roll-back", "before", "damaged", 6],
    ["made while the restore runs, is stored after it", "during", "sound", 6],
    ["made while a restore that fails runs, is stored after its roll-back", "during", "damaged", 6],
  ] as const)("an edit %s", async (_name, when, kind, width) => {
    await seedLibrary();
    const bytes = await bytesOf(await archive.exportArchive());
    const file = kind === "sound" ? new File([bytes as BlobPart], "a.pennark") : damaged(bytes, "assets/asset_png.bin");
    await store.putStrokes([stroke("stroke_1", "page_1", { width: 4 })]);
    const ink = new edits.InkEdits({ retryMs: 60_000 });
    const edited = stroke("stroke_1", "page_1", { width: 6 });
    if (when === "before") (await waitingEdit(ink, edited)).mockRestore();
    let drawn = false;
    const restore = archive.restoreArchive(file, (text) => {
      // Assets come after every record is written.
      if (when === "during" && !drawn && text.startsWith("正在还原")) {
        drawn = true;
        ink.applyInkCommit("page_1", [edited], []);
      }
    });
    await (kind === "sound" ? restore : restore.catch(() => {}));
    if (when === "during") expect(drawn).toBe(true);
    // Whatever still waits gets its try, as when the window closes.
    await host.settlePendingWork();
    expect(ink.saveFailing).toBe(false);
    expect((await store.listStrokes("page_1")).map((s) => s.width)).toEqual([width]);
  });

  it("is refused, writing nothing, while an edit still cannot be stored; the edit is stored later", async () => {
    await seedLibrary();
    const file = new File([await archive.exportArchive()], "a.pennark");
    await store.putStrokes([stroke("stroke_1", "page_1", { width: 4 })]);
    const before = await snapshot();
    const ink = new edits.InkEdits({ retryMs: 60_000 });
    // Its try at the restore's start fails too; the restore could write.
    (await waitingEdit(ink, stroke("stroke_1", "page_1", { width: 6 }))).mockRestore();
    vi.spyOn(indexedDB, "open").mockImplementationOnce(away);
    await expect(archive.restoreArchive(file)).rejects.toThrow("还有手写标注没能保存，请稍后再还原");
    expect(await store.getMeta(store.RESTORE_MARKER)).toBeUndefined();
    expect(await snapshot()).toEqual(before);
    expect(ink.saveFailing).toBe(true);
    await host.settlePendingWork();
    expect((await store.listStrokes("page_1")).map((s) => s.width)).toEqual([6]);
  });
});

describe("backupFileName", () => {
  it.each([
    [new Date(2026, 2, 3, 9, 5), "墨舟备份-20260303-0905.pennark"],
    [new Date(2026, 11, 31, 23, 59), "墨舟备份-20261231-2359.pennark"],
    [new Date(2027, 0, 1, 0, 0), "墨舟备份-20270101-0000.pennark"],
  ])("%s gives %s", (when, name) => {
    expect(archive.backupFileName(when)).toBe(name);
  });
});
