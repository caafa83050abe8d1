import { execFileSync } from "node:child_process";
import { readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import {
  downloadHome,
  freshDataHome,
  importThroughDialog,
  launchApp,
  openLibraryInPage,
  repoRoot,
  waitForDownloads,
  type AppSession,
} from "./harness";

const fixture = (name: string) => join(repoRoot, "ui/tests/fixtures", name);
const backupName = /^墨舟备份-\d{8}-\d{4}( \(\d+\))?\.pennark$/;

// A stroke across the top of the first page, written into the store as the
// ink canvas would, and a 3 MB asset, large enough to be compressed in a worker.
const addStrokeAndAsset = `${openLibraryInPage}
  const pages = (await all("pages")).sort((a, b) => a.order - b.order);
  const big = new Uint8Array(3 << 20);
  for (let at = 0; at < big.length; at += 65536) crypto.getRandomValues(big.subarray(at, at + 65536));
  await new Promise((ok, fail) => {
    const tx = db.transaction(["strokes", "assets"], "readwrite");
    tx.objectStore("strokes").put({
      id: "stroke_e2e", pageId: pages[0].id, tool: "pen", color: "#B5443A", width: 8, createdAt: Date.now(),
      points: Array.from({ length: 20 }, (_, i) => ({ x: 0.2 + i * 0.03, y: 0.3, p: 0.8 })),
    });
    tx.objectStore("assets").put({
      id: "asset_zz_big", blob: new Blob([big], { type: "image/png" }), mime: "image/png", name: "大图.png", size: big.length,
    });
    tx.oncomplete = ok;
    tx.onerror = () => fail(tx.error);
  });
  db.close();
  return pages[0].id;`;

const readLibrary = `${openLibraryInPage}
  const [books, pages, strokes, assets] = [await all("books"), await all("pages"), await all("strokes"), await all("assets")];
  const sizes = await Promise.all(assets.map((a) => a.blob.arrayBuffer().then((b) => b.byteLength)));
  db.close();
  return {
    books: books.map((b) => [b.id, b.title, b.pageCount]),
    pages: pages.map((p) => [p.id, p.kind, p.pdfPage, p.assetId]).sort(),
    strokes: strokes.map((s) => [s.id, s.pageId, s.points.length]),
    assets: assets.map((a, i) => [a.id, a.mime, a.name, a.size, sizes[i], a.blob.type]),
  };`;

// Whether the first page's background and ink layers hold drawn pixels.
const drawnFirstPage = `
  const pg = document.querySelector(".pg");
  if (!pg || pg.dataset.state !== "ready") return null;
  const painted = (canvas) => {
    if (!canvas || canvas.width === 0) return 0;
    const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
    let n = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i + 3] !== 0 && (data[i] < 200 || data[i + 1] < 200)) n++;
    return n;
  };
  return { background: painted(pg.querySelector(".pg-canvas")), ink: painted(pg.querySelector(".ink-base")) };`;

describe("backup in the real window", () => {
  let app: AppSession | undefined;
  afterEach(async () => {
    await app?.close();
    app = undefined;
  });

  it("exports through the dialog into the Downloads folder and restores into a fresh profile", async () => {
    const { downloads, env } = downloadHome("下载");

    app = await launchApp({ dataHome: freshDataHome(), env });
    await importThroughDialog(app, fixture("three.pdf"), 3);
    await app.waitFor<boolean>("return !!document.querySelector('.rd-back')", Boolean);
    await app.click(".rd-back");
    await app.waitFor<number>("return document.querySelectorAll('.book').length", (n) => n === 1);
    await app.executeAsync<string>(addStrokeAndAsset);
    const exported = await app.executeAsync<Record<string, unknown[]>>(readLibrary);

    await app.click(".shelf-backup");
    await app.waitFor<string>("return document.querySelector('.bk-title')?.textContent", (t) => t === "备份与还原");
    await app.screenshot("backup-dialog-light");
    await app.click(".bk-export");
    const done = await app.waitFor<string>(
      "return document.querySelector('.bk-done')?.textContent ?? document.querySelector('.bk-error')?.textContent",
      (t) => !!t,
    );
    expect(done).toMatch(/^备份已导出（3\.\d MB）$/);
    const [first] = await waitForDownloads(downloads, 1);
    expect(first).toMatch(backupName);
    expect(first).not.toMatch(/\(\d+\)/);
    const firstPath = join(downloads, first);
    expect(execFileSync("zipinfo", ["-1", firstPath], { encoding: "utf8" }).trim().split("\n")).toEqual([
      "pennark.json",
      "assets/",
      expect.stringMatching(/^assets\/asset_.+\.bin$/),
      "assets/asset_zz_big.bin",
    ]);
    expect(execFileSync("unzip", ["-p", firstPath, "assets/asset_zz_big.bin"], { maxBuffer: 8 << 20 }).length).toBe(3 << 20);
    expect(execFileSync("unzip", ["-tq", firstPath], { encoding: "utf8" })).toMatch(/No errors detected/);
    await app.screenshot("backup-dialog-light-done");

    // A second export never overwrites the first file.
    const firstBytes = readFileSync(firstPath);
    await app.click(".bk-export");
    const both = await waitForDownloads(downloads, 2);
    expect(both).toHaveLength(2);
    expect(both.every((n) => backupName.test(n))).toBe(true);
    expect(readFileSync(firstPath).equals(firstBytes)).toBe(true);
    expect(await app.execute("return document.querySelector('.bk-error')?.textContent ?? null")).toBeNull();
    await app.close();
    app = undefined;

    // A fresh profile, in the dark theme: restore the first archive.
    app = await launchApp({ dataHome: freshDataHome(), env: { ...env, GTK_THEME: "Adwaita:dark" } });
    await app.waitFor<boolean>("return !!document.querySelector('.shelf-empty')", Boolean);
    await app.click(".shelf-backup");
    await app.waitFor<boolean>("return !!document.querySelector('.bk')", Boolean);
    await app.screenshot("backup-dialog-dark");
    await app.sendFiles(".bk-file", [firstPath]);
    await app.waitFor<string>("return document.querySelector('.bk-done')?.textContent", (t) => t === "已还原 1 本书、3 页、1 条手写标注");
    // The shelf behind the open dialog has reloaded.
    await app.waitFor<number>("return document.querySelectorAll('.book').length", (n) => n === 1);
    await app.screenshot("backup-dialog-dark-restored");
    expect(await app.executeAsync<Record<string, unknown[]>>(readLibrary)).toEqual(exported);
    expect(statSync(firstPath).size).toBeGreaterThan(0);

    await app.click(".bk-close");
    await app.click(".book");
    const drawn = await app.waitFor<{ background: number; ink: number } | null>(drawnFirstPage, (d) => !!d && d.background > 0 && d.ink > 0);
    expect(drawn!.background).toBeGreaterThan(0);
    await app.screenshot("backup-restored-reader-dark");
  });

  it("a backup that cannot reach the disk reads as not saved, not as exported", async () => {
    // The Downloads folder would have to be made below a plain file.
    const { home, env } = downloadHome(join("file", "下载"));
    writeFileSync(join(home, "file"), "");
    app = await launchApp({ dataHome: freshDataHome(), env });
    await app.waitFor<boolean>("return !!document.querySelector('.shelf-empty')", Boolean);
    await app.click(".shelf-backup");
    await app.waitFor<boolean>("return !!document.querySelector('.bk')", Boolean);
    await app.click(".bk-export");
    const error = await app.waitFor<string>("return document.querySelector('.bk-error')?.textContent", (t) => !!t);
    expect(error).toMatch(/^备份文件没有保存：无法创建下载目录：/);
    expect(await app.execute("return document.querySelector('.bk-done')?.textContent ?? null")).toBeNull();
    expect(app.output()).toMatch(/download "墨舟备份-\d{8}-\d{4}\.pennark" not saved: 无法创建下载目录/);
    await app.screenshot("backup-dialog-light-not-saved");
  });
});
