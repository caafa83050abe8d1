import { execFileSync } from "node:child_process";
import { readlinkSync, realpathSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import {
  Keys,
  freshDataHome,
  importThroughDialog,
  hostBinary,
  isRunning,
  launchApp,
  openLibraryInPage,
  repoRoot,
  type AppSession,
  type MouseStep,
} from "./harness";

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const fixture = (name: string) => join(repoRoot, "ui/tests/fixtures", name);

// WebKitWebDriver snapshots lag the DOM by a frame or more.
async function shot(app: AppSession, name: string) {
  await app.screenshot(name);
}

interface StoredStroke {
  id: string;
  pageId: string;
  tool: string;
  color: string;
  width: number;
  points: { x: number; y: number; p: number }[];
}

interface Stored {
  strokes: StoredStroke[];
  pages: { id: string; order: number }[];
  books: { id: string; lastPageOrder: number }[];
}

// The library as stored, read straight from IndexedDB inside the window.
const readStore = `${openLibraryInPage}
  const strokes = await all("strokes");
  const pages = await all("pages");
  const books = await all("books");
  db.close();
  return {
    strokes: strokes.map(({ id, pageId, tool, color, width, points }) => ({ id, pageId, tool, color, width, points })),
    pages: pages.map((p) => ({ id: p.id, order: p.order })).sort((a, b) => a.order - b.order),
    books: books.map((b) => ({ id: b.id, lastPageOrder: b.lastPageOrder })),
  };`;

const readerState = `
  const rd = document.querySelector(".rd");
  const bar = document.querySelector(".tb");
  return {
    chip: document.querySelector(".rd-page-chip")?.textContent ?? null,
    pages: [...document.querySelectorAll(".rd-spread .pg")].map((p) => p.dataset.pageId),
    ready: [...document.querySelectorAll(".rd-spread .pg")].every((p) => p.dataset.state === "ready"),
    mode: rd ? (rd.classList.contains("is-editing") ? "editing" : "reading") : null,
    bar: bar ? bar.className : null,
    notice: document.querySelector(".rd-busy")?.textContent ?? null,
  };`;

const readStoreNow = `return (async () => { ${readStore} })()`;

interface ReaderState {
  chip: string | null;
  pages: string[];
  ready: boolean;
  mode: "editing" | "reading" | null;
  bar: string | null;
  notice: string | null;
}

// Strongest alpha of the committed ink layer of a page around each point
// (x: fraction of the page width, y: page widths from the top), and whether
// the layer holds any ink at all.
const inkAt = (pageId: string, points: [number, number][]) => `
  const canvas = document.querySelector('.pg[data-page-id="${pageId}"] .ink-base');
  if (!canvas || canvas.clientWidth === 0) return null;
  const ctx = canvas.getContext("2d");
  const scale = canvas.width / canvas.clientWidth;
  const page = canvas.clientWidth * scale;
  const r = Math.ceil(3 * scale);
  const near = ${JSON.stringify(points)}.map(([x, y]) => {
    const data = ctx.getImageData(Math.round(x * page) - r, Math.round(y * page) - r, 2 * r + 1, 2 * r + 1).data;
    let most = 0;
    for (let i = 3; i < data.length; i += 4) most = Math.max(most, data[i]);
    return most;
  });
  const whole = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
  let any = false;
  for (let i = 3; i < whole.length && !any; i += 4) any = whole[i] !== 0;
  return { near, any };`;

interface Ink {
  near: number[];
  any: boolean;
}

const rectOf = (selector: string) => `
  const r = document.querySelector(${JSON.stringify(selector)})?.getBoundingClientRect();
  return r ? { left: r.left, top: r.top, width: r.width, height: r.height } : null;`;

interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

// A click at a spot of the reading area given as fractions of its size.
async function tapStage(app: AppSession, fx: number, fy: number) {
  const stage = await app.execute<Rect>(rectOf(".rd-stage"));
  const x = stage.left + stage.width * fx;
  const y = stage.top + stage.height * fy;
  await app.mouse([{ type: "move", x, y }, { type: "down" }, { type: "up" }]);
}

function hostWindows(): string[] {
  return execFileSync("xwininfo", ["-root", "-tree"])
    .toString()
    .split("\n")
    .filter((line) => line.includes('"墨舟"'));
}

describe("reading and writing in the real window", () => {
  let app: AppSession | undefined;
  afterEach(async () => {
    await app?.close();
    app = undefined;
  });

  it("turns pages, keeps a stroke drawn with the mouse across a restart, and shows the toolbar and picker", async () => {
    const home = freshDataHome();
    app = await launchApp({ dataHome: home });
    const until = (accept: (s: ReaderState) => boolean) => app!.waitFor<ReaderState>(readerState, accept);

    // Import: the shelf opens the new book in the reader at its first page.
    await importThroughDialog(app, fixture("three.pdf"), 3);

    // The window is wider than tall: two pages side by side.
    const opened = await until((s) => s.chip === "1 – 2 / 3" && s.pages.length === 2 && s.ready);
    const stored = await app.executeAsync<Stored>(readStore);
    const pageIds = stored.pages.map((p) => p.id);
    expect(pageIds).toHaveLength(3);
    expect(opened.pages).toEqual(pageIds.slice(0, 2));
    // Edit mode is on until the user turns it off; the bar shows its tools.
    expect(opened.mode).toBe("editing");
    expect(opened.bar).toContain("is-h");
    expect(opened.bar).not.toContain("is-collapsed");
    await shot(app, "reader-two-pages");

    // Keys: a spread steps two pages; the last page stands alone.
    await app.pressKeys(Keys.ArrowRight);
    expect((await until((s) => s.chip === "3 / 3")).pages).toEqual([pageIds[2]]);
    await app.pressKeys(Keys.ArrowLeft);
    expect((await until((s) => s.chip === "1 – 2 / 3")).pages).toEqual(pageIds.slice(0, 2));

    // Reading mode: clicks on the edges of the reading area turn pages.
    await app.click(".tb-mode");
    const reading = await until((s) => s.mode === "reading");
    expect(reading.notice).toBe("阅读中 · 左右滑动翻页");
    expect(reading.bar).toContain("is-collapsed");
    expect(await app.execute("return localStorage.getItem('pennark.edit-mode')")).toBe("0");
    await shot(app, "reader-reading-mode");
    await tapStage(app, 0.95, 0.3);
    await until((s) => s.chip === "3 / 3");
    // Two taps within 320 ms would be a double tap, which zooms.
    await sleep(400);
    await tapStage(app, 0.05, 0.3);
    await until((s) => s.chip === "1 – 2 / 3");

    await app.click(".tb-mode");
    expect((await until((s) => s.mode === "editing")).notice).toBe("编辑中 · 手势不翻页");

    // A window taller than wide shows one page at a time, stepping by one.
    await app.setWindowSize(960, 1100);
    await until((s) => s.chip === "1 / 3" && s.pages.length === 1);
    await app.pressKeys(Keys.ArrowRight);
    await until((s) => s.chip === "2 / 3");
    await app.pressKeys(Keys.PageDown);
    const third = await until((s) => s.chip === "3 / 3" && s.ready);
    expect(third.pages).toEqual([pageIds[2]]);

    // A stroke with the mouse across the third page, away from the toolbar at the bottom.
    const page = await app.execute<Rect>(rectOf(".rd-spread .pg"));
    const path: [number, number][] = [
      [0.25, 0.3],
      [0.4, 0.42],
      [0.55, 0.32],
      [0.7, 0.45],
    ];
    const client = path.map(([fx, fy]) => ({ x: page.left + page.width * fx, y: page.top + page.height * fy }));
    const steps: MouseStep[] = [{ type: "move", ...client[0]! }, { type: "down" }];
    for (let i = 1; i < client.length; i++) {
      const [from, to] = [client[i - 1]!, client[i]!];
      for (let k = 1; k <= 8; k++) {
        steps.push({ type: "move", x: from.x + ((to.x - from.x) * k) / 8, y: from.y + ((to.y - from.y) * k) / 8, duration: 16 });
      }
    }
    steps.push({ type: "up" });
    await app.mouse(steps);

    const drawn = await app.waitFor<Stored>(readStoreNow, (s) => s.strokes.length > 0);
    expect(drawn.strokes).toHaveLength(1);
    const stroke = drawn.strokes[0]!;
    expect(stroke).toMatchObject({ pageId: pageIds[2], tool: "pen" });
    expect(stroke.points.length).toBeGreaterThanOrEqual(8);
    // Stored in page units: x in page widths from the left, y in page widths from the top.
    const ratio = page.height / page.width;
    const [first, last] = [stroke.points[0]!, stroke.points[stroke.points.length - 1]!];
    expect(first.x).toBeCloseTo(0.25, 2);
    expect(first.y).toBeCloseTo(0.3 * ratio, 2);
    expect(last.x).toBeCloseTo(0.7, 2);
    expect(last.y).toBeCloseTo(0.45 * ratio, 2);

    // The drawn path lags behind its corners, so look at both ends and the middle of each straight run.
    const runMiddles = path.slice(1).map(([x, y], i): [number, number] => [(x + path[i]![0]) / 2, (y + path[i]![1]) / 2]);
    const samples = [path[0]!, ...runMiddles, path.at(-1)!].map(([x, y]): [number, number] => [x, y * ratio]);
    const blankSpot: [number, number] = [0.85, 0.1];
    const ink = await app.execute<Ink>(inkAt(pageIds[2]!, [...samples, blankSpot]));
    expect(Math.min(...ink.near.slice(0, -1))).toBeGreaterThan(100);
    expect(ink.near.at(-1)).toBe(0);
    await shot(app, "reader-one-page");

    // The vertical toolbar, then the colour picker over it.
    await app.click('.tb button[aria-label="改为竖排工具栏"]');
    const vertical = await until((s) => !!s.bar?.includes("is-v"));
    expect(vertical.bar).not.toContain("is-h");
    expect(await app.execute("return document.querySelector('.tb').getAttribute('aria-orientation')")).toBe("vertical");
    await shot(app, "toolbar-vertical");

    await app.click(".tb-color");
    await app.waitFor<boolean>("return !!document.querySelector('.tb-pop-colors')", Boolean);
    await app.click(".tb-wheel");
    const picker = await app.waitFor<Rect | null>(rectOf('.cp[role="dialog"]'), (r) => !!r && r.width > 0);
    expect(picker!.width).toBe(236);
    expect(await app.execute("return !!document.querySelector('.tb-pop-colors')")).toBe(false);
    await shot(app, "color-picker");
    // Escape closes the picker and goes no further: the reader stays.
    await app.pressKeys(Keys.Escape);
    await app.waitFor<boolean>("return !document.querySelector('.cp')", Boolean);
    expect((await app.execute<ReaderState>(readerState)).chip).toBe("3 / 3");

    // Back one page and into a wide window: pages 2 and 3, the ink on the right one.
    await app.pressKeys(Keys.ArrowLeft);
    await until((s) => s.chip === "2 / 3");
    await app.setWindowSize(1320, 880);
    expect((await until((s) => s.chip === "2 – 3 / 3" && s.ready)).pages).toEqual(pageIds.slice(1));
    await app.waitFor<Ink | null>(inkAt(pageIds[2]!, samples), (i) => !!i && i.near.every((a) => a > 100));
    // Strokes load page after page, so page 2's list is in by now: the stroke is not on it.
    expect((await app.execute<Ink>(inkAt(pageIds[1]!, []))).any).toBe(false);
    await app.waitFor<Stored>(readStoreNow, (s) => s.books[0]?.lastPageOrder === 1);
    await shot(app, "reader-two-pages-ink");

    // Ending the session closes the window, and the host and its helpers end.
    const processes = app.processes();
    const host = realpathSync(hostBinary);
    expect(
      processes.some((pid) => {
        try {
          return readlinkSync(`/proc/${pid}/exe`) === host;
        } catch {
          return false;
        }
      }),
    ).toBe(true);
    expect(hostWindows()).toHaveLength(1);
    await app.endSession();
    for (let i = 0; processes.some(isRunning); i++) {
      if (i > 150) throw new Error(`still running after the session ended: ${processes.filter(isRunning).join(" ")}`);
      await sleep(100);
    }
    expect(hostWindows()).toEqual([]);
    await app.close();

    // Again, with the same data: the book reopens where it was left.
    app = await launchApp({ dataHome: home });
    await app.waitFor<number>("return document.querySelectorAll('.book').length", (n) => n === 1);
    await app.setWindowSize(960, 1100);
    await app.click(".book");
    const reopened = await until((s) => s.chip === "2 / 3" && s.ready);
    expect(reopened.pages).toEqual([pageIds[1]]);
    expect(reopened.mode).toBe("editing");
    expect(reopened.bar).toContain("is-v");

    await app.pressKeys(Keys.ArrowRight);
    await until((s) => s.chip === "3 / 3" && s.ready);
    const back = await app.waitFor<Ink | null>(inkAt(pageIds[2]!, [...samples, blankSpot]), (i) => !!i && i.any);
    expect(Math.min(...back!.near.slice(0, -1))).toBeGreaterThan(100);
    expect(back!.near.at(-1)).toBe(0);
    expect((await app.executeAsync<Stored>(readStore)).strokes).toEqual([stroke]);
    await shot(app, "reader-relaunched");
  });
});
