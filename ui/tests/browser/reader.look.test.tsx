import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { cdp, page } from "vitest/browser";
import { createRoot, type Root } from "react-dom/client";
import { flushSync } from "react-dom";
import { ReaderScreen } from "../../reader";
import { appendToBook, createNotebook, importAsNewBook } from "../../import";
import { listPages, openLibraryDb, putStrokes, type Stroke } from "../../store";
import { fixtureFile } from "./fixtures";
import "../../shelf/theme.css";
import { animationsDone } from "./settle";

// Screenshots of the reader for looking at, one page and a two-page spread.
const shots = "../../../build/shots";

async function clearLibrary() {
  const db = await openLibraryDb();
  const stores = ["books", "pages", "assets", "strokes", "meta", "tombstones"] as const;
  const tx = db.transaction([...stores], "readwrite");
  await Promise.all([...stores.map((s) => tx.objectStore(s).clear()), tx.done]);
}

function wave(pageId: string, y: number, color: string, tool: "pen" | "highlighter" = "pen"): Stroke {
  const points = Array.from({ length: 40 }, (_, i) => ({ x: 0.15 + i * 0.017, y: y + Math.sin(i / 4) * 0.02, p: 0.5 }));
  return { id: `look-${pageId}-${y}`, pageId, tool, color, width: tool === "pen" ? 3 : 4, points, createdAt: Date.now() };
}

let root: Root | null = null;
let host: HTMLDivElement | null = null;
let pdfBook = "";
let notebook = "";

function openReader(bookId: string, pageOrder = 0) {
  host = document.createElement("div");
  host.style.cssText = "position: fixed; inset: 0;";
  document.body.append(host);
  root = createRoot(host);
  flushSync(() => root!.render(<ReaderScreen bookId={bookId} pageOrder={pageOrder} onLeave={() => {}} />));
}

async function allReady() {
  await expect
    .poll(() => [...document.querySelectorAll<HTMLElement>(".pg")].every((p) => p.dataset.state === "ready") && document.querySelectorAll(".pg").length > 0, { timeout: 10_000 })
    .toBe(true);
  await animationsDone();
}

describe("reader look", () => {
  beforeAll(async () => {
    await clearLibrary();
    pdfBook = await importAsNewBook([await fixtureFile("three.pdf", "线性代数讲义.pdf")]);
    await appendToBook(pdfBook, [await fixtureFile("b.png")], 3);
    const pages = await listPages(pdfBook);
    await putStrokes([wave(pages[0]!.id, 0.5, "#1F3A5F"), wave(pages[1]!.id, 0.3, "#B5443A"), wave(pages[0]!.id, 0.8, "#E0B000", "highlighter")]);
    notebook = await createNotebook(4, "课堂笔记");
  });

  afterEach(async () => {
    root?.unmount();
    host?.remove();
    await cdp().send("Emulation.setEmulatedMedia", { features: [{ name: "prefers-color-scheme", value: "light" }] });
  });

  it("one page, editing", async () => {
    localStorage.setItem("pennark.edit-mode", "1");
    await page.viewport(700, 900);
    openReader(pdfBook);
    await allReady();
    await page.screenshot({ path: `${shots}/rd-one-page.png` });
  });

  it("two-page spread, reading, zoomed", async () => {
    localStorage.setItem("pennark.edit-mode", "0");
    await page.viewport(1280, 800);
    openReader(pdfBook);
    await allReady();
    await page.screenshot({ path: `${shots}/rd-spread.png` });
    document.querySelector<HTMLButtonElement>(".rd-pages")!.click();
    await animationsDone();
    await page.screenshot({ path: `${shots}/rd-page-manager.png` });
  });

  it("hand mode, zoomed and dragged far, with the recentre button and a notice", async () => {
    localStorage.setItem("pennark.edit-mode", "1");
    localStorage.setItem("pennark.ink.setting", JSON.stringify({ tool: "hand" }));
    await page.viewport(700, 900);
    openReader(pdfBook, 1);
    await allReady();
    for (let i = 0; i < 2; i++) document.querySelector<HTMLButtonElement>("[aria-label=放大]")!.click();
    const stage = document.querySelector<HTMLElement>(".rd-stage")!;
    const r = stage.getBoundingClientRect();
    const frame = window.frameElement?.getBoundingClientRect();
    const scale = frame ? frame.width / window.innerWidth : 1;
    const at = (x: number, y: number) => ({ x: (frame?.left ?? 0) + x * scale, y: (frame?.top ?? 0) + y * scale });
    const from = at(r.left + r.width / 2, r.top + r.height / 2);
    await cdp().send("Input.dispatchMouseEvent", { type: "mousePressed", ...from, button: "left", buttons: 1, clickCount: 1 });
    for (let i = 1; i <= 5; i++) {
      const p = at(r.left + r.width / 2 + i * 130, r.top + r.height / 2 + i * 40);
      await cdp().send("Input.dispatchMouseEvent", { type: "mouseMoved", ...p, button: "left", buttons: 1 });
    }
    await cdp().send("Input.dispatchMouseEvent", { type: "mouseReleased", ...at(r.left + r.width / 2 + 650, r.top + r.height / 2 + 200), button: "left", buttons: 0, clickCount: 1 });
    await expect.poll(() => document.querySelector(".rd-recenter")).not.toBeNull();
    // The edit switch shows its notice.
    document.querySelector<HTMLElement>("[aria-label=关闭编辑]")!.click();
    await animationsDone();
    await page.screenshot({ path: `${shots}/rd-hand-zoomed.png` });
    localStorage.removeItem("pennark.ink.setting");
  });

  it("notebook spread, dark", async () => {
    localStorage.setItem("pennark.edit-mode", "1");
    await cdp().send("Emulation.setEmulatedMedia", { features: [{ name: "prefers-color-scheme", value: "dark" }] });
    document.documentElement.dataset.theme = "dark";
    await page.viewport(1100, 700);
    openReader(notebook, 1);
    await allReady();
    await page.screenshot({ path: `${shots}/rd-notebook-dark.png` });
    document.documentElement.dataset.theme = "light";
  });
});
