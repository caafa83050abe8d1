import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { downloadHome, freshDataHome, importThroughDialog, launchApp, openLibraryInPage, repoRoot, waitForDownloads, type AppSession } from "./harness";

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const fixture = (name: string) => join(repoRoot, "ui/tests/fixtures", name);

// A thick red bar across the first page at 0.3 page widths from the top.
const addStroke = `${openLibraryInPage}
  const pages = (await all("pages")).sort((a, b) => a.order - b.order);
  await new Promise((ok, fail) => {
    const tx = db.transaction("strokes", "readwrite");
    tx.objectStore("strokes").put({
      id: "stroke_export", pageId: pages[0].id, tool: "pen", color: "#E02020", width: 30, createdAt: Date.now(),
      points: Array.from({ length: 20 }, (_, i) => ({ x: 0.2 + i * 0.03, y: 0.3, p: 0.8 })),
    });
    tx.oncomplete = ok;
    tx.onerror = () => fail(tx.error);
  });
  db.close();
  return pages.map((p) => p.id);`;

const pageOrder = `${openLibraryInPage}
  const pages = (await all("pages")).sort((a, b) => a.order - b.order);
  db.close();
  return pages.map((p) => p.id);`;

describe("PDF export and page order in the real window", () => {
  let app: AppSession | undefined;
  afterEach(async () => {
    await app?.close();
    app = undefined;
  });

  it("exports the open book with its ink into the Downloads folder, and keeps a dragged page order across a restart", async () => {
    const { home, downloads, env } = downloadHome();
    const dataHome = freshDataHome();

    app = await launchApp({ dataHome, env });
    await importThroughDialog(app, fixture("three.pdf"), 3);
    await app.waitFor<boolean>("return !!document.querySelector('.rd-back')", Boolean);
    await app.click(".rd-back");
    await app.waitFor<number>("return document.querySelectorAll('.book').length", (n) => n === 1);
    const ids = await app.executeAsync<string[]>(addStroke);

    await app.click(".book");
    await app.waitFor<string>("return document.querySelector('.rd-page-chip')?.textContent", (t) => !!t);
    await app.click(".rd-export");
    await app.waitFor<boolean>("return !!document.querySelector('.ex')", Boolean);
    await app.screenshot("export-dialog");
    await app.click(".ex-start");
    const result = await app.waitFor<string>(
      "return document.querySelector('.ex-result')?.textContent ?? document.querySelector('.ex-error')?.textContent",
      (t) => !!t,
    );
    expect(result).toContain("已导出 3 页：three.pdf");
    const [name] = await waitForDownloads(downloads, 1);
    expect(name).toBe("three.pdf");
    const path = join(downloads, name);
    expect(execFileSync("pdfinfo", [path], { encoding: "utf8" })).toMatch(/Pages:\s+3/);
    // The bar shows on the first page where the reader draws it: 0.3 × 595 pt ≈ 179 pt down, 30 % across.
    const base = join(home, "page1");
    execFileSync("pdftoppm", ["-r", "72", "-f", "1", "-l", "1", "-singlefile", path, base]);
    const ppm = readFileSync(`${base}.ppm`);
    const header = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(ppm.subarray(0, 40).toString("latin1"))!;
    const width = Number(header[1]);
    const at = (x: number, y: number) => ppm.subarray(header[0].length + (y * width + x) * 3, header[0].length + (y * width + x) * 3 + 3);
    const [r, g, b] = at(Math.round(width * 0.4), Math.round(width * 0.3));
    expect(r).toBeGreaterThan(200);
    expect(g).toBeLessThan(80);
    expect(b).toBeLessThan(80);
    // A second export lands beside the first under a free name, and says so.
    await app.click(".ex-start");
    await app.waitFor<string>("return document.querySelector('.ex-result')?.textContent", (t) => !!t?.includes("three (1).pdf"));
    await app.pressKeys("\uE00C");
    await app.waitFor<boolean>("return !document.querySelector('.ex')", Boolean);

    // Drag the first card past the second in the page manager.
    await app.click(".rd-pages");
    await app.waitFor<number>("return document.querySelector('.pm')?.getAnimations({ subtree: true }).length ?? -1", (n) => n === 0);
    const [from, to] = await app.execute<{ x: number; y: number }[]>(`
      return [...document.querySelectorAll(".pm-item")].slice(0, 2).map((el) => {
        const r = el.getBoundingClientRect();
        return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
      });`);
    await app.mouse([
      { type: "move", x: from.x, y: from.y },
      { type: "down" },
      { type: "move", x: from.x + 20, y: from.y, duration: 50 },
      { type: "move", x: to.x + 30, y: to.y, duration: 200 },
      { type: "up" },
    ]);
    let order: string[] = [];
    for (let tries = 0; tries < 50 && order[0] !== ids[1]; tries++) {
      await sleep(100);
      order = await app.executeAsync<string[]>(pageOrder);
    }
    expect(order).toEqual([ids[1], ids[0], ids[2]]);
    await app.close();

    app = await launchApp({ dataHome, env });
    await app.waitFor<number>("return document.querySelectorAll('.book').length", (n) => n === 1);
    expect(await app.executeAsync<string[]>(pageOrder)).toEqual([ids[1], ids[0], ids[2]]);
  });
});
