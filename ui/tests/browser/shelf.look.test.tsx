import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { cdp, page } from "vitest/browser";
import { createRoot, type Root } from "react-dom/client";
import { flushSync } from "react-dom";
import { App, type AppWiring } from "../../shelf";
import { coverColorFor, openLibraryDb, putBook, type Book } from "../../store";
import "../../shelf/theme.css";

async function clearLibrary() {
  const db = await openLibraryDb();
  const stores = ["books", "pages", "assets", "strokes", "meta", "tombstones"] as const;
  const tx = db.transaction([...stores], "readwrite");
  await Promise.all([...stores.map((s) => tx.objectStore(s).clear()), tx.done]);
}

const titles = [
  "红楼梦",
  "高等数学（第七版）上册",
  "新笔记",
  "图片册 12 张",
  "Deep Learning 深度学习",
  "论语译注",
  "机器学习实战手册与课堂笔记合集",
  "考研英语真题",
  "诗经",
  "吉他和弦谱",
];

const Nothing = () => null;
const wiring: AppWiring = {
  shelf: {
    dialogs: { ImportDialog: Nothing, SyncDialog: Nothing, BackupDialog: Nothing, UpdateDialog: Nothing, PenTestDialog: Nothing },
    quietUpdateCheck: async () => true,
  },
};

// The test page runs in a scaled iframe; CDP input takes top-level coordinates.
async function longPress(clientX: number, clientY: number) {
  const frame = window.frameElement?.getBoundingClientRect();
  const scale = frame ? frame.width / window.innerWidth : 1;
  const at = { x: (frame?.left ?? 0) + clientX * scale, y: (frame?.top ?? 0) + clientY * scale };
  const send = (type: "mousePressed" | "mouseReleased", buttons: number) =>
    cdp().send("Input.dispatchMouseEvent", { type, ...at, button: "left", buttons, clickCount: 1, pointerType: "mouse" });
  await send("mousePressed", 1);
  await expect.poll(() => document.querySelector(".shelf-confirm")).not.toBeNull();
  await send("mouseReleased", 0);
}

async function emulateScheme(value: "light" | "dark") {
  await cdp().send("Emulation.setEmulatedMedia", { features: [{ name: "prefers-color-scheme", value }] });
}

describe("shelf look", () => {
  let root: Root;
  let host: HTMLDivElement;
  const w = window as unknown as Record<string, unknown>;

  beforeAll(async () => {
    await clearLibrary();
    const now = Date.now();
    for (const [i, title] of titles.entries()) {
      const pageCount = [320, 48, 10, 12, 500, 90, 36, 8, 1, 0][i];
      const book: Book = {
        id: `look-${i}`,
        title,
        coverColor: coverColorFor(title),
        createdAt: now - i * 1000,
        updatedAt: now - i * 1000,
        lastPageOrder: [40, 0, 3, 11, 0, 89, 17, 0, 0, 0][i],
        pageCount,
      };
      await putBook(book);
    }
    w.__PENNARK_HOST__ = {};
    host = document.createElement("div");
    host.style.height = "100vh";
    document.body.append(host);
    root = createRoot(host);
  });

  afterAll(async () => {
    root.unmount();
    host.remove();
    delete w.__PENNARK_HOST__;
    await emulateScheme("light");
    await clearLibrary();
  });

  it("lays out cards at the wide and narrow sizes and shows the covers", async () => {
    await page.viewport(1100, 760);
    await emulateScheme("light");
    flushSync(() => root.render(<App wiring={wiring} />));
    await expect.poll(() => document.querySelectorAll(".book").length).toBe(titles.length);
    await expect.poll(() => document.querySelector(".shelf-update-dot"), { timeout: 4000 }).not.toBeNull();

    const cover = document.querySelector(".book-cover")!.getBoundingClientRect();
    expect(cover.width).toBe(120);
    expect(cover.height).toBeCloseTo((120 * 311) / 230, 0);
    const title = document.querySelector(".book-cover-title")!.getBoundingClientRect();
    expect(title.top - cover.top).toBeCloseTo(0.13 * 120, 0);
    expect(title.height).toBeLessThanOrEqual(0.74 * 120 + 0.5);
    const [a, b] = [...document.querySelectorAll(".book-cover")].map((el) => el.getBoundingClientRect());
    expect(b.left - a.right).toBe(26);
    await page.screenshot({ path: "../../../.vitest-attachments/shelf-light.png" });

    await emulateScheme("dark");
    await expect.poll(() => document.documentElement.dataset.theme).toBe("dark");
    await page.screenshot({ path: "../../../.vitest-attachments/shelf-dark.png" });

    await page.viewport(640, 760);
    await expect.poll(() => document.querySelector(".book-cover")!.getBoundingClientRect().width).toBe(96);
    await page.screenshot({ path: "../../../.vitest-attachments/shelf-narrow-dark.png" });
  });

  it("shows the delete confirmation centred and at most 400 px wide", async () => {
    // Unscaled in the test frame, so the blurred backdrop is captured as shown.
    await page.viewport(1000, 700);
    for (const scheme of ["light", "dark"] as const) {
      await emulateScheme(scheme);
      const card = document.querySelector<HTMLElement>(".book")!;
      const r = card.getBoundingClientRect();
      await longPress(r.left + r.width / 2, r.top + r.height / 2);
      // Let the rise animation finish before measuring.
      await Promise.all(document.getAnimations().map((a) => a.finished));
      const box = document.querySelector(".shelf-confirm")!.getBoundingClientRect();
      expect(box.width).toBeLessThanOrEqual(400);
      expect(box.left + box.width / 2).toBeCloseTo(window.innerWidth / 2, 0);
      expect(box.top + box.height / 2).toBeCloseTo(window.innerHeight / 2, 0);
      expect(getComputedStyle(document.querySelector(".shelf-confirm-title")!).fontSize).toBe("18px");
      await page.screenshot({ path: `../../../.vitest-attachments/shelf-confirm-${scheme}.png` });
      [...document.querySelectorAll<HTMLElement>(".shelf-confirm button")].find((b) => b.textContent === "取消")!.click();
      await expect.poll(() => document.querySelector(".shelf-confirm")).toBeNull();
    }
  });
});
