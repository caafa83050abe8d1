import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { freshDataHome, launchApp, openLibraryInPage, repoRoot, type AppSession } from "./harness";

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const fixture = (name: string) => join(repoRoot, "ui/tests/fixtures", name);
const backupName = /^墨舟备份-\d{8}-\d{4}( \(\d+\))?\.pennark$/;

// A stroke across the top of the first page, written into the store as the ink canvas would.
const addStroke = `${openLibraryInPage}
  const pages = (await all("pages")).sort((a, b) => a.order - b.order);
  await new Promise((ok, fail) => {
    const tx = db.transaction("strokes", "readwrite");
    tx.objectStore("strokes").put({
      id: "stroke_e2e", pageId: pages[0].id, tool: "pen", color: "#B5443A", width: 8, createdAt: Date.now(),
      points: Array.from({ length: 20 }, (_, i) => ({ x: 0.2 + i * 0.03, y: 0.3, p: 0.8 })),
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

function waitForFile(folder: string, count: number, timeoutMs = 20_000): Promise<string[]> {
  const end = Date.now() + timeoutMs;
  return new Promise((resolve, reject) => {
    const look = () => {
      const names = existsSync(folder) ? readdirSync(folder).filter((n) => !n.endsWith(".wkdownload")) : [];
      if (names.length >= count) return resolve(names.sort());
      if (Date.now() > end) return reject(new Error(`no download in ${folder}: ${readdirSync(folder).join(", ")}`));
      setTimeout(look, 100);
    };
    look();
  });
}

describe("backup in the real window", () => {
  let app: AppSession | undefined;
  afterEach(async () => {
    await app?.close();
    app = undefined;
  });

  it("exports through the dialog into the Downloads folder and restores into a fresh profile", async () => {
    const home = mkdtempSync(join(tmpdir(), "pennark-home-"));
    const downloads = join(home, "下载");
    const env = { HOME: home, XDG_CONFIG_HOME: join(home, ".config"), XDG_DOWNLOAD_DIR: downloads };

    app = await launchApp({ dataHome: freshDataHome(), env });
    await app.waitFor<boolean>("return !!document.querySelector('.shelf-empty-import')", Boolean);
    await app.click(".shelf-empty-import");
    await app.sendFiles(".imp-drop input[type=file]", [fixture("three.pdf")]);
    await app.waitFor<string>("return document.querySelector('.imp-file-meta')?.textContent", (t) => t?.startsWith("共 3 页"));
    await app.click(".imp-start");
    await app.waitFor<boolean>("return !!document.querySelector('.rd-back')", Boolean);
    await app.click(".rd-back");
    await app.waitFor<number>("return document.querySelectorAll('.book').length", (n) => n === 1);
    await app.executeAsync<string>(addStroke);
    const exported = await app.executeAsync<Record<string, unknown[]>>(readLibrary);

    await app.click(".shelf-backup");
    await app.waitFor<string>("return document.querySelector('.bk-title')?.textContent", (t) => t === "备份与还原");
    await sleep(800);
    await app.screenshot("backup-dialog-light");
    await app.click(".bk-export");
    const done = await app.waitFor<string>(
      "return document.querySelector('.bk-done')?.textContent ?? document.querySelector('.bk-error')?.textContent",
      (t) => !!t,
    );
    expect(done).toMatch(/^备份已导出（\d+\.\d MB）$/);
    const [first] = await waitForFile(downloads, 1);
    expect(first).toMatch(backupName);
    expect(first).not.toMatch(/\(\d+\)/);
    const firstPath = join(downloads, first);
    await sleep(500);
    expect(execFileSync("zipinfo", ["-1", firstPath], { encoding: "utf8" }).trim().split("\n")).toEqual([
      "pennark.json",
      "assets/",
      expect.stringMatching(/^assets\/asset_.+\.bin$/),
    ]);
    expect(execFileSync("unzip", ["-tq", firstPath], { encoding: "utf8" })).toMatch(/No errors detected/);
    await sleep(800);
    await app.screenshot("backup-dialog-light-done");

    // A second export never overwrites the first file.
    const firstBytes = readFileSync(firstPath);
    await app.click(".bk-export");
    const both = await waitForFile(downloads, 2);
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
    await sleep(800);
    await app.screenshot("backup-dialog-dark");
    await app.sendFiles(".bk-file", [firstPath]);
    await app.waitFor<string>("return document.querySelector('.bk-done')?.textContent", (t) => t === "已还原 1 本书、3 页、1 条手写标注");
    // The shelf behind the open dialog has reloaded.
    await app.waitFor<number>("return document.querySelectorAll('.book').length", (n) => n === 1);
    await sleep(800);
    await app.screenshot("backup-dialog-dark-restored");
    expect(await app.executeAsync<Record<string, unknown[]>>(readLibrary)).toEqual(exported);
    expect(statSync(firstPath).size).toBeGreaterThan(0);

    await app.click(".bk-close");
    await app.click(".book");
    const drawn = await app.waitFor<{ background: number; ink: number } | null>(drawnFirstPage, (d) => !!d && d.background > 0 && d.ink > 0);
    expect(drawn!.background).toBeGreaterThan(0);
    await sleep(800);
    await app.screenshot("backup-restored-reader-dark");
  });
});
