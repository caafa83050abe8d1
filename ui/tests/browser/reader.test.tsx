import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cdp, page } from "vitest/browser";
import { createRoot, type Root } from "react-dom/client";
import { flushSync } from "react-dom";
import { unwrap } from "idb";
import { INK_UNSAVED_TEXT, NOTICE_MS, ReaderScreen } from "../../reader";
import { DOUBLE_TAP_MS } from "../../reader/gestures";
import {
  defaultPageSize,
  getBook,
  listPages,
  listStrokes,
  listTombstones,
  newId,
  openLibraryDb,
  putAsset,
  putBook,
  putPages,
  type Book,
  type Page,
} from "../../store";
import { newBook } from "../../import";
import { fixtureBytes, fixtureFile } from "./fixtures";
import "../../shelf/theme.css";
import { toScreen } from "./input";
import { animationsDone, frameUntil } from "./settle";

// ---- library set-up ----

async function clearLibrary() {
  const db = await openLibraryDb();
  const stores = ["books", "pages", "assets", "strokes", "meta", "tombstones"] as const;
  const tx = db.transaction([...stores], "readwrite");
  await Promise.all([...stores.map((s) => tx.objectStore(s).clear()), tx.done]);
}

function blankPage(bookId: string, order: number): Page {
  return { id: newId("page"), bookId, order, kind: "blank", pattern: "ruled", ...defaultPageSize };
}

async function makeBook(pageCount: number, lastPageOrder = 0): Promise<Book> {
  const book = { ...newBook("测试之书", pageCount), lastPageOrder };
  await putBook(book);
  await putPages(Array.from({ length: pageCount }, (_, i) => blankPage(book.id, i)));
  return book;
}

/** Keeps a write transaction on the page store open, so page writes wait, until the returned call. */
async function holdPageStore(): Promise<() => void> {
  const tx = unwrap(await openLibraryDb()).transaction(["pages"], "readwrite");
  const pages = tx.objectStore("pages");
  let held = true;
  const spin = () => {
    if (held) pages.count().onsuccess = spin;
  };
  spin();
  return () => {
    held = false;
  };
}

// ---- mounting ----

let root: Root | null = null;
let host: HTMLDivElement | null = null;
const onLeave = vi.fn();

function openReader(bookId: string, pageOrder = 0) {
  host = document.createElement("div");
  host.style.cssText = "position: fixed; inset: 0;";
  document.body.append(host);
  root = createRoot(host);
  flushSync(() => root!.render(<ReaderScreen bookId={bookId} pageOrder={pageOrder} onLeave={onLeave} />));
}

function closeReader() {
  root?.unmount();
  host?.remove();
  root = null;
  host = null;
}

const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector);
const chip = () => $(".rd-page-chip")?.textContent ?? null;
const stage = () => $(".rd-stage")!;
const spread = () => $(".rd-spread")!;
const pageIds = () => [...document.querySelectorAll<HTMLElement>(".pg")].map((p) => p.dataset.pageId);

async function opened(expectedChip: string) {
  await expect.poll(chip).toBe(expectedChip);
}

// ---- real input through CDP (the test page is a scaled iframe) ----

type PointerKind = "mouse" | "pen";
async function pointer(
  type: "mouseMoved" | "mousePressed" | "mouseReleased",
  x: number,
  y: number,
  kind: PointerKind = "mouse",
) {
  const p = toScreen(x, y);
  const down = type === "mousePressed" || type === "mouseMoved";
  await cdp().send("Input.dispatchMouseEvent", {
    type,
    x: p.x,
    y: p.y,
    button: "left",
    buttons: down ? 1 : 0,
    clickCount: type === "mouseMoved" ? 0 : 1,
    pointerType: kind,
    force: kind === "pen" ? 0.6 : 0,
  });
}

async function drag(from: { x: number; y: number }, dx: number, dy: number, kind: PointerKind = "mouse") {
  await pointer("mousePressed", from.x, from.y, kind);
  for (let i = 1; i <= 6; i++) await pointer("mouseMoved", from.x + (dx * i) / 6, from.y + (dy * i) / 6, kind);
  await pointer("mouseReleased", from.x + dx, from.y + dy, kind);
}

async function tap(x: number, y: number) {
  await pointer("mousePressed", x, y);
  await pointer("mouseReleased", x, y);
}

async function ctrlWheel(x: number, y: number, deltaY: number) {
  const p = toScreen(x, y);
  await cdp().send("Input.dispatchMouseEvent", { type: "mouseWheel", x: p.x, y: p.y, deltaX: 0, deltaY, modifiers: 2 });
}

async function key(keyName: string, code = keyName) {
  // Key events go to the focused frame.
  window.focus();
  const text = keyName.length === 1 ? keyName : undefined;
  await cdp().send("Input.dispatchKeyEvent", { type: "keyDown", key: keyName, code, text });
  await cdp().send("Input.dispatchKeyEvent", { type: "keyUp", key: keyName, code });
}

const settleTransform = animationsDone;

function stageRect() {
  return stage().getBoundingClientRect();
}

/** A point of the stage above the pages, where neither an ink canvas nor the toolbar lies. */
function emptySpot() {
  const s = stageRect();
  const p = $(".pg")!.getBoundingClientRect();
  return { x: s.left + s.width / 2, y: (s.top + Math.max(s.top, p.top)) / 2 };
}

function spreadMatrix() {
  return new DOMMatrix(getComputedStyle(spread()).transform);
}

function setEditModeStored(on: boolean) {
  localStorage.setItem("pennark.edit-mode", on ? "1" : "0");
}

// A tall window: one page, with room below it.
const tall = () => page.viewport(600, 1000);
const wide = () => page.viewport(1200, 800);

describe("reader screen", () => {
  beforeEach(async () => {
    await clearLibrary();
    localStorage.clear();
    onLeave.mockReset();
    await tall();
  });
  afterEach(() => closeReader());

  it("opens beyond the last page on the last page, without writing the book", async () => {
    const book = await makeBook(3, 7);
    openReader(book.id, 7);
    await opened("3 / 3");
    const pages = await listPages(book.id);
    expect(pageIds()).toEqual([pages[2]!.id]);
    expect((await getBook(book.id))!.updatedAt).toBe(book.updatedAt);
  });

  it("ignores page keys pressed while the book is still opening", async () => {
    const book = await makeBook(5, 3);
    openReader(book.id, 3);
    expect($(".rd")!.textContent).toBe("正在打开…");
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true }));
    await opened("4 / 5");
    expect((await getBook(book.id))!.lastPageOrder).toBe(3);
  });

  it("shows an empty reading area and 1 / 0 for a book without pages", async () => {
    const book = await makeBook(0);
    openReader(book.id);
    await opened("1 / 0");
    expect(document.querySelectorAll(".pg")).toHaveLength(0);
  });

  it("keeps showing the opening text for a missing book; Escape leaves", async () => {
    openReader("book_missing");
    await animationsDone();
    expect($(".rd")!.textContent).toBe("正在打开…");
    await key("Escape");
    expect(onLeave).toHaveBeenCalledTimes(1);
  });

  it("shows spreads in a wide window and steps by two", async () => {
    await wide();
    const book = await makeBook(10);
    openReader(book.id, 2);
    await opened("3 – 4 / 10");
    const pages = await listPages(book.id);
    expect(pageIds()).toEqual([pages[2]!.id, pages[3]!.id]);
    const views = document.querySelectorAll(".pg");
    await key("ArrowRight");
    await opened("5 – 6 / 10");
    // The same two page views now show the next pages.
    expect([...document.querySelectorAll(".pg")]).toEqual([...views]);
    await key("PageUp");
    await opened("3 – 4 / 10");
    closeReader();
    openReader(book.id, 9);
    await opened("10 / 10");
    expect(document.querySelectorAll(".pg")).toHaveLength(1);
  });

  it("turns with a leftward swipe while reading, pans instead when zoomed, ignores it when editing", async () => {
    setEditModeStored(false);
    const book = await makeBook(5);
    openReader(book.id);
    await opened("1 / 5");
    const spot = emptySpot();
    await drag(spot, -70, 20);
    await opened("2 / 5");

    // Zoom to 1.5 with the wheel: e^(270.3 × 0.0015) = 1.5.
    await ctrlWheel(spot.x, spot.y, -270.3);
    await expect.poll(() => $(".rd-zoom-pct")?.textContent).toBe("150%");
    await settleTransform();
    const before = spreadMatrix();
    const at = emptySpot();
    await drag(at, -70, 20);
    await settleTransform();
    expect(chip()).toBe("2 / 5");
    expect(spreadMatrix().e - before.e).toBeCloseTo(-70, 0);
    expect(spreadMatrix().f - before.f).toBeCloseTo(20, 0);

    closeReader();
    setEditModeStored(true);
    openReader(book.id, 1);
    await opened("2 / 5");
    await drag(emptySpot(), -70, 20);
    await animationsDone();
    expect(chip()).toBe("2 / 5");
  });

  it("turns on edge taps, not in the middle; double tap zooms to 2 and back", async () => {
    setEditModeStored(false);
    const book = await makeBook(5);
    openReader(book.id, 2);
    await opened("3 / 5");
    const s = stageRect();
    const y = s.top + s.height / 2;
    // The double-tap window is read from performance.now(): held still, two taps are always
    // within it, and the test steps it past the window to keep taps apart.
    vi.useFakeTimers({ toFake: ["performance"] });
    const apart = () => vi.advanceTimersByTime(DOUBLE_TAP_MS + 1);
    try {
      await tap(s.left + s.width * 0.1, y);
      await opened("2 / 5");
      apart();
      await tap(s.left + s.width * 0.9, y);
      await opened("3 / 5");
      apart();
      await tap(s.left + s.width * 0.5, y);
      await animationsDone();
      expect(chip()).toBe("3 / 5");

      apart();
      await tap(s.left + s.width * 0.5, y);
      await tap(s.left + s.width * 0.5, y);
      await expect.poll(() => $(".rd-zoom-pct")?.textContent).toBe("200%");
      apart();
      await tap(s.left + s.width * 0.5, y);
      await tap(s.left + s.width * 0.5, y);
      await expect.poll(() => $(".rd-zoombar")).toBeNull();
      expect(chip()).toBe("3 / 5");
    } finally {
      vi.useRealTimers();
    }
  });

  it("zooms with Ctrl+wheel about the pointer; the plain wheel does nothing while reading", async () => {
    setEditModeStored(false);
    const book = await makeBook(2);
    openReader(book.id);
    await opened("1 / 2");
    await settleTransform();
    const pg = $(".pg")!;
    const r0 = pg.getBoundingClientRect();
    const focus = { x: r0.left + r0.width * 0.8, y: r0.top + r0.height * 0.25 };
    const fraction = (r: DOMRect) => ({ x: (focus.x - r.left) / r.width, y: (focus.y - r.top) / r.height });

    const p = toScreen(focus.x, focus.y);
    await cdp().send("Input.dispatchMouseEvent", { type: "mouseWheel", x: p.x, y: p.y, deltaX: 0, deltaY: -300 });
    await animationsDone();
    expect($(".rd-zoombar")).toBeNull();

    await ctrlWheel(focus.x, focus.y, -300);
    await ctrlWheel(focus.x, focus.y, -200);
    await expect.poll(() => $(".rd-zoom-pct")?.textContent).toBe(`${Math.round(Math.exp(0.75) * 100)}%`);
    await settleTransform();
    const r1 = pg.getBoundingClientRect();
    expect(r1.width / r0.width).toBeCloseTo(Math.exp(0.75), 2);
    expect(fraction(r1).x).toBeCloseTo(fraction(r0).x, 2);
    expect(fraction(r1).y).toBeCloseTo(fraction(r0).y, 2);
  });

  it("resets the zoom on a page turn and writes the reading place into the book", async () => {
    const book = await makeBook(4);
    openReader(book.id);
    await opened("1 / 4");
    const spot = emptySpot();
    await ctrlWheel(spot.x, spot.y, -400);
    await expect.poll(() => $(".rd-zoombar")).not.toBeNull();
    const before = Date.now();
    await key("ArrowRight");
    await opened("2 / 4");
    expect($(".rd-zoombar")).toBeNull();
    await expect.poll(async () => (await getBook(book.id))!.lastPageOrder).toBe(1);
    const stored = (await getBook(book.id))!;
    expect(stored.lastReadAt).toBeGreaterThanOrEqual(before);
    expect(stored.updatedAt).toBeGreaterThanOrEqual(before);
  });

  it.each([
    ["a wide window", wide, "1 – 2 / 3", "1 / 3", "one"],
    ["a tall window", tall, "1 / 3", "1 – 2 / 3", "two"],
  ])("in %s, 双页 in the top bar switches the spread, and the choice is remembered on this device", async (_, size, first, then, stored) => {
    await size();
    const book = await makeBook(3);
    openReader(book.id);
    await opened(first);
    const toggle = $<HTMLButtonElement>(".rd-spread-choice")!;
    expect(toggle.textContent).toBe("双页");
    expect(toggle.getAttribute("aria-pressed")).toBe(String(first.includes("–")));
    toggle.click();
    await opened(then);
    expect(pageIds()).toHaveLength(then.includes("–") ? 2 : 1);
    expect(localStorage.getItem("pennark.reader.spread")).toBe(stored);
    closeReader();
    openReader(book.id);
    await opened(then);
  });

  it("keeps every button of the vertical bar reachable in a window 640 px high", async () => {
    await page.viewport(960, 640);
    localStorage.setItem("pennark.toolbar.orient", "v");
    const book = await makeBook(2);
    openReader(book.id);
    await opened("1 – 2 / 2");
    const bar = () => $(".tb")!;
    await expect.poll(() => bar().style.visibility).toBe("");
    const area = $(".rd-stage")!.getBoundingClientRect();
    const buttons = [...bar().querySelectorAll("button")];
    expect(buttons.length).toBeGreaterThan(10);
    // More buttons than the window has room for: a wheel over the bar brings the last ones into reach.
    expect(bar().scrollHeight).toBeGreaterThan(bar().clientHeight);
    const last = buttons[buttons.length - 1]!;
    const pressable = () => {
      const r = last.getBoundingClientRect();
      return r.bottom <= Math.min(area.bottom, bar().getBoundingClientRect().bottom) + 0.5 && last.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
    };
    expect(pressable()).toBe(false);
    const b = bar().getBoundingClientRect();
    const at = toScreen(b.left + b.width / 2, b.top + b.height / 2);
    await cdp().send("Input.dispatchMouseEvent", { type: "mouseWheel", x: at.x, y: at.y, deltaX: 0, deltaY: 400 });
    await expect.poll(pressable).toBe(true);
  });

  it("switches the tool with P while reading, with the pen's own width, without turning edit mode on", async () => {
    setEditModeStored(false);
    localStorage.setItem(
      "pennark.ink.setting",
      JSON.stringify({ tool: "highlighter", color: "#B5443A", width: 24, widths: { pen: 3, highlighter: 24 } }),
    );
    const book = await makeBook(2);
    openReader(book.id);
    await opened("1 / 2");
    await key("p", "KeyP");
    await expect.poll(() => JSON.parse(localStorage.getItem("pennark.ink.setting")!).tool).toBe("pen");
    // As the toolbar's pen button: not a 24 px pen that covers the text.
    expect(JSON.parse(localStorage.getItem("pennark.ink.setting")!).width).toBe(3);
    expect($(".rd")!.classList.contains("is-reading")).toBe(true);
    expect(localStorage.getItem("pennark.edit-mode")).toBe("0");
  });

  it("leaves keys typed into a text field to the field, except Escape", async () => {
    localStorage.setItem("pennark.ink.setting", JSON.stringify({ tool: "eraser" }));
    const book = await makeBook(3);
    openReader(book.id);
    await opened("1 / 3");
    const field = document.createElement("input");
    host!.append(field);
    field.focus();
    await key("ArrowRight");
    await key("p", "KeyP");
    await animationsDone();
    expect(chip()).toBe("1 / 3");
    expect(field.value).toBe("p");
    expect(JSON.parse(localStorage.getItem("pennark.ink.setting")!).tool).toBe("eraser");
    await key("Escape");
    expect(onLeave).toHaveBeenCalledTimes(1);
  });

  it("stores a pen stroke drawn in edit mode; it is there after reopening", async () => {
    const book = await makeBook(2);
    openReader(book.id);
    await opened("1 / 2");
    const pages = await listPages(book.id);
    await settleTransform();
    const r = $(".pg")!.getBoundingClientRect();
    await drag({ x: r.left + r.width * 0.3, y: r.top + r.height * 0.3 }, r.width * 0.3, r.height * 0.1, "pen");
    await expect.poll(async () => (await listStrokes(pages[0]!.id)).length).toBe(1);
    const [stroke] = await listStrokes(pages[0]!.id);
    expect(stroke!.points[0]!.x).toBeCloseTo(0.3, 1);
    expect(chip()).toBe("1 / 2");

    closeReader();
    openReader(book.id);
    await opened("1 / 2");
    // The base layer shows the stroke again: some pixels are painted.
    await expect
      .poll(() => {
        const base = $<HTMLCanvasElement>(".ink-base")!;
        const data = base.getContext("2d")!.getImageData(0, 0, base.width, base.height).data;
        for (let i = 3; i < data.length; i += 4) if (data[i]! > 0) return true;
        return false;
      })
      .toBe(true);
  });

  it("rejects the palm on every page of the spread once the pen has touched one, also after a page turn", async () => {
    await wide();
    const book = await makeBook(4);
    openReader(book.id);
    await opened("1 – 2 / 4");
    const pages = await listPages(book.id);
    await settleTransform();
    const [left, right] = [...document.querySelectorAll(".pg")].map((p) => p.getBoundingClientRect());
    await drag({ x: left!.left + left!.width * 0.3, y: left!.top + left!.height * 0.3 }, left!.width * 0.2, 0, "pen");
    await expect.poll(async () => (await listStrokes(pages[0]!.id)).length).toBe(1);
    // A palm (here the mouse) resting on the other page draws nothing there.
    await drag({ x: right!.left + right!.width * 0.3, y: right!.top + right!.height * 0.3 }, right!.width * 0.2, 0, "mouse");
    await key("ArrowRight");
    await opened("3 – 4 / 4");
    await settleTransform();
    await drag({ x: right!.left + right!.width * 0.3, y: right!.top + right!.height * 0.5 }, right!.width * 0.2, 0, "mouse");
    await animationsDone();
    expect(await listStrokes(pages[1]!.id)).toEqual([]);
    expect(await listStrokes(pages[3]!.id)).toEqual([]);
  });

  it("keeps ink drawn while the database is away, says so until it is back, and stores it then", async () => {
    const book = await makeBook(1);
    openReader(book.id);
    await opened("1 / 1");
    const [only] = await listPages(book.id);
    await settleTransform();
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    // The web view closes the connection and cannot open a new one for now.
    const reopen = vi.spyOn(indexedDB, "open").mockImplementation(() => {
      throw new DOMException("storage went away", "UnknownError");
    });
    unwrap(await openLibraryDb()).close();
    const r = $(".pg")!.getBoundingClientRect();
    await drag({ x: r.left + r.width * 0.3, y: r.top + r.height * 0.3 }, r.width * 0.3, r.height * 0.05, "pen");
    await expect.poll(() => $(".rd-busy")?.textContent).toBe(INK_UNSAVED_TEXT);
    expect($(".rd-busy")!.classList.contains("is-alert")).toBe(true);
    await drag({ x: r.left + r.width * 0.3, y: r.top + r.height * 0.5 }, r.width * 0.3, r.height * 0.05, "pen");
    await page.screenshot({ path: "../../../build/shots/rd-ink-unsaved.png" });
    expect($(".rd-busy")?.textContent).toBe(INK_UNSAVED_TEXT);

    reopen.mockRestore();
    await expect.poll(async () => (await listStrokes(only!.id)).length, { timeout: 8000 }).toBe(2);
    await expect.poll(() => $(".rd-busy")).toBeNull();
    errors.mockRestore();
  });

  it("draws on a zoomed page in edit mode without moving it", async () => {
    const book = await makeBook(1);
    openReader(book.id);
    await opened("1 / 1");
    const [p] = await listPages(book.id);
    const spot = emptySpot();
    await ctrlWheel(spot.x, spot.y, -462);
    await expect.poll(() => $(".rd-zoom-pct")?.textContent).toBe("200%");
    await settleTransform();
    const before = spreadMatrix();
    const s = stageRect();
    await drag({ x: s.left + s.width / 2, y: s.top + s.height / 2 }, 90, 40, "pen");
    await expect.poll(async () => (await listStrokes(p!.id)).length).toBe(1);
    await settleTransform();
    expect(spreadMatrix().e).toBeCloseTo(before.e, 3);
    expect(spreadMatrix().f).toBeCloseTo(before.f, 3);
    expect(spreadMatrix().a).toBeCloseTo(2, 3);
  });

  it("undoes with Ctrl+Z and redoes with Ctrl+Shift+Z", async () => {
    const book = await makeBook(1);
    openReader(book.id);
    await opened("1 / 1");
    const [p] = await listPages(book.id);
    await settleTransform();
    const r = $(".pg")!.getBoundingClientRect();
    await drag({ x: r.left + r.width * 0.4, y: r.top + r.height * 0.4 }, 80, 30, "pen");
    await expect.poll(async () => (await listStrokes(p!.id)).length).toBe(1);
    await cdp().send("Input.dispatchKeyEvent", { type: "keyDown", key: "z", code: "KeyZ", modifiers: 2 });
    await expect.poll(async () => (await listStrokes(p!.id)).length).toBe(0);
    await cdp().send("Input.dispatchKeyEvent", { type: "keyDown", key: "Z", code: "KeyZ", modifiers: 2 | 8 });
    await expect.poll(async () => (await listStrokes(p!.id)).length).toBe(1);
  });

  it("brings the page back with 0 and the recentre button, keeping the zoom; the zoom bar keeps the pan", async () => {
    localStorage.setItem("pennark.ink.setting", JSON.stringify({ tool: "hand" }));
    const book = await makeBook(2);
    openReader(book.id);
    await opened("1 / 2");
    for (const _ of [1, 2]) $<HTMLButtonElement>("[aria-label=放大]")!.click();
    await expect.poll(() => $(".rd-zoom-pct")?.textContent).toBe("156%");
    const s = stageRect();
    const mid = { x: s.left + s.width / 2, y: s.top + s.height / 2 };
    // More than half the zoomed spread's width away: three drags of 200 px.
    const farAway = async () => {
      for (const _ of [1, 2, 3]) await drag(mid, 200, 0);
      await expect.poll(() => $(".rd-recenter")).not.toBeNull();
    };

    await farAway();
    await key("0", "Digit0");
    await settleTransform();
    expect(spreadMatrix().e).toBeCloseTo(0, 3);
    expect(spreadMatrix().f).toBeCloseTo(0, 3);
    expect($(".rd-zoom-pct")!.textContent).toBe("156%");
    expect($(".rd-recenter")).toBeNull();

    await farAway();
    expect($(".rd-recenter")!.title).toBe("页面拖远了：点一下回到正中（快捷键 0）");
    $<HTMLButtonElement>(".rd-recenter")!.click();
    await settleTransform();
    expect(spreadMatrix().e).toBeCloseTo(0, 3);
    expect($(".rd-zoom-pct")!.textContent).toBe("156%");

    await drag(mid, 40, -30);
    $<HTMLButtonElement>("[aria-label=缩小]")!.click();
    await expect.poll(() => $(".rd-zoom-pct")?.textContent).toBe("125%");
    await settleTransform();
    expect(spreadMatrix().a).toBeCloseTo(1.25, 3);
    expect(spreadMatrix().e).toBeCloseTo(40, 0);
    expect(spreadMatrix().f).toBeCloseTo(-30, 0);
    // Down to 1 the pan goes too.
    $<HTMLButtonElement>("[aria-label=缩小]")!.click();
    await expect.poll(() => $(".rd-zoom-pct")?.textContent).toBe("100%");
    await settleTransform();
    expect(spreadMatrix().e).toBeCloseTo(0, 3);
    expect($<HTMLButtonElement>("[aria-label=缩小]")!.disabled).toBe(true);
  });

  it("switches edit mode from the toolbar, stores it, and shows its notice for 2.4 s from the last switch", async () => {
    const book = await makeBook(2);
    openReader(book.id);
    await opened("1 / 2");
    expect($(".rd")!.classList.contains("is-editing")).toBe(true);
    // The notice's clock is stepped by the test; the page and the database run as ever.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const notice = () => $(".rd-busy")?.textContent ?? null;
      $<HTMLButtonElement>("[aria-label=关闭编辑]")!.click();
      await frameUntil(() => notice() === "阅读中 · 左右滑动翻页");
      expect($(".rd")!.classList.contains("is-reading")).toBe(true);
      expect(localStorage.getItem("pennark.edit-mode")).toBe("0");

      vi.advanceTimersByTime(1500);
      $<HTMLButtonElement>("[aria-label=开启编辑]")!.click();
      await frameUntil(() => notice() === "编辑中 · 手势不翻页");
      expect(localStorage.getItem("pennark.edit-mode")).toBe("1");
      // Past the end of the first notice's time, the second one is still up until its own.
      vi.advanceTimersByTime(NOTICE_MS - 1);
      await animationsDone();
      expect(notice()).toBe("编辑中 · 手势不翻页");
      vi.advanceTimersByTime(1);
      await frameUntil(() => notice() === null);
    } finally {
      vi.useRealTimers();
    }
  });


  it("does not leave the page stuck without its transform animation when edit mode switches during a pan", async () => {
    localStorage.setItem("pennark.ink.setting", JSON.stringify({ tool: "hand" }));
    const book = await makeBook(2);
    openReader(book.id);
    await opened("1 / 2");
    const s = stageRect();
    const at = toScreen(s.left + s.width / 2, s.top + s.height / 2);
    await cdp().send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [{ x: at.x, y: at.y }] });
    await expect.poll(() => spread().classList.contains("is-dragging")).toBe(true);
    $<HTMLButtonElement>("[aria-label=关闭编辑]")!.click();
    await cdp().send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
    await expect.poll(() => $(".rd")!.classList.contains("is-reading")).toBe(true);
    expect(spread().classList.contains("is-dragging")).toBe(false);
  });

  it("zooms with the plain wheel in hand mode, pans with one pointer, and steps with the zoom bar", async () => {
    localStorage.setItem("pennark.ink.setting", JSON.stringify({ tool: "hand" }));
    const book = await makeBook(2);
    openReader(book.id);
    await opened("1 / 2");
    expect($(".rd")!.classList.contains("is-hand")).toBe(true);
    expect($(".rd-zoom-pct")!.textContent).toBe("100%");
    expect($<HTMLButtonElement>("[aria-label=缩小]")!.disabled).toBe(true);
    const r = $(".pg")!.getBoundingClientRect();
    const mid = { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    const p = toScreen(mid.x, mid.y);
    await cdp().send("Input.dispatchMouseEvent", { type: "mouseWheel", x: p.x, y: p.y, deltaX: 0, deltaY: -462 });
    await expect.poll(() => $(".rd-zoom-pct")?.textContent).toBe("200%");
    expect($(".rd-zoom-pct")!.getAttribute("aria-label")).toBe("当前 200%，点击复位");

    // One pointer on the page pans: the canvas lets it through in hand mode.
    await settleTransform();
    const before = spreadMatrix();
    await drag(mid, 40, -30);
    expect(spreadMatrix().e - before.e).toBeCloseTo(40, 0);
    expect(spreadMatrix().f - before.f).toBeCloseTo(-30, 0);
    expect(chip()).toBe("1 / 2");

    $<HTMLButtonElement>("[aria-label=放大]")!.click();
    await expect.poll(() => $(".rd-zoom-pct")?.textContent).toBe("250%");
    $<HTMLButtonElement>(".rd-zoom-pct")!.click();
    await expect.poll(() => $(".rd-zoom-pct")?.textContent).toBe("100%");
    await settleTransform();
    expect(spreadMatrix().e).toBeCloseTo(0, 5);
  });

  it("brings a deleted page back on Ctrl+Z while its notice shows, then undoes ink again", async () => {
    const book = await makeBook(2);
    const [first, second] = await listPages(book.id);
    openReader(book.id);
    await opened("1 / 2");
    await settleTransform();
    const stroke = async () => {
      const r = $(".pg")!.getBoundingClientRect();
      await drag({ x: r.left + r.width * 0.3, y: r.top + r.height * 0.3 }, 90, 20, "pen");
    };
    await stroke();
    await expect.poll(async () => (await listStrokes(first!.id)).length).toBe(1);
    await key("ArrowRight");
    await opened("2 / 2");
    await settleTransform();
    await stroke();
    await expect.poll(async () => (await listStrokes(second!.id)).length).toBe(1);

    $<HTMLButtonElement>(".rd-pages")!.click();
    await expect.poll(() => $(".pm-del")).not.toBeNull();
    $<HTMLButtonElement>(".pm-del")!.click();
    await opened("1 / 1");

    await expect.poll(() => $(".rd-busy")?.textContent).toBe("已删除第 2 页·撤销");
    expect(await listStrokes(second!.id)).toEqual([]);

    // The first undo brings the page back with its stroke, not page 1's stroke.
    window.focus();
    const ctrlZ = (shift = false) =>
      cdp().send("Input.dispatchKeyEvent", { type: "keyDown", key: shift ? "Z" : "z", code: "KeyZ", modifiers: shift ? 2 | 8 : 2 });
    await ctrlZ();
    await opened("2 / 2");
    await expect.poll(async () => (await listStrokes(second!.id)).length).toBe(1);
    expect(await listStrokes(first!.id)).toHaveLength(1);
    // The page's own history went with the deletion; the next undo is page 1's stroke.
    await ctrlZ();
    await expect.poll(async () => (await listStrokes(first!.id)).length).toBe(0);
    await ctrlZ(true);
    await expect.poll(async () => (await listStrokes(first!.id)).length).toBe(1);
    expect(await listStrokes(second!.id)).toHaveLength(1);
  });

  it("disables undo once the only page with ink history is deleted", async () => {
    const book = await makeBook(2, 1);
    const [, second] = await listPages(book.id);
    openReader(book.id, 1);
    await opened("2 / 2");
    await settleTransform();
    const undo = () => $<HTMLButtonElement>("[aria-label=撤销]")!;
    expect(undo().disabled).toBe(true);
    const r = $(".pg")!.getBoundingClientRect();
    await drag({ x: r.left + r.width * 0.3, y: r.top + r.height * 0.3 }, 90, 20, "pen");
    await expect.poll(async () => (await listStrokes(second!.id)).length).toBe(1);
    expect(undo().disabled).toBe(false);

    $<HTMLButtonElement>(".rd-pages")!.click();
    await expect.poll(() => $(".pm-del")).not.toBeNull();
    $<HTMLButtonElement>(".pm-del")!.click();
    await opened("1 / 1");
    await expect.poll(() => undo().disabled).toBe(true);
    expect($<HTMLButtonElement>("[aria-label=重做]")!.disabled).toBe(true);
  });

  it("shows 这一页打不开 for a page that cannot be drawn, with its ink still usable", async () => {
    const book = newBook("坏页", 1);
    await putBook(book);
    const broken: Page = { id: newId("page"), bookId: book.id, order: 0, kind: "pdf", assetId: "asset_gone", pdfPage: 1, width: 600, height: 800 };
    await putPages([broken]);
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    openReader(book.id);
    await expect.poll(() => $(".pg-error")?.textContent).toBe("这一页打不开");
    expect(errors.mock.calls.some((c) => c[0] === "页面渲染失败")).toBe(true);
    errors.mockRestore();
    await settleTransform();
    const r = $(".pg")!.getBoundingClientRect();
    await drag({ x: r.left + r.width * 0.3, y: r.top + r.height * 0.5 }, 60, 10, "pen");
    await expect.poll(async () => (await listStrokes(broken.id)).length).toBe(1);
  });

  it("keeps the picture while zooming and redraws the background 140 ms after the zoom step settles", async () => {
    setEditModeStored(false);
    const asset = { id: newId("asset"), blob: await fixtureBytes("three.pdf"), mime: "application/pdf", name: "three.pdf", size: 1 };
    await putAsset(asset);
    const book = newBook("三页", 1);
    await putBook(book);
    await putPages([{ id: newId("page"), bookId: book.id, order: 0, kind: "pdf", assetId: asset.id, pdfPage: 1, width: 612, height: 792 }]);
    openReader(book.id);
    await expect.poll(() => $(".pg")?.dataset.state, { timeout: 10_000 }).toBe("ready");
    const picture = () => $<HTMLCanvasElement>(".pg .pg-canvas")!;
    const first = picture();
    const dpr = window.devicePixelRatio || 1;
    const spot = emptySpot();
    await ctrlWheel(spot.x, spot.y, -462); // zoom 2: one step up
    await new Promise((r) => requestAnimationFrame(r));
    // The old picture stays, without the loading state, until the pause is over.
    expect($(".pg")!.dataset.state).toBe("ready");
    expect(picture()).toBe(first);
    await expect.poll(() => picture()).not.toBe(first);
    const expected = (first.width / Math.min(dpr, 2)) * Math.min(4, 2 * Math.min(dpr, 2));
    expect(Math.abs(picture().width - expected)).toBeLessThanOrEqual(2);
    expect($(".pg")!.dataset.state).toBe("ready");
    expect(document.querySelectorAll(".pg .pg-canvas")).toHaveLength(1);
  });
});

describe("page operations", () => {
  beforeEach(async () => {
    await clearLibrary();
    localStorage.clear();
    await tall();
  });
  afterEach(() => closeReader());

  async function openPageManager() {
    $<HTMLButtonElement>(".rd-pages")!.click();
    await expect.poll(() => $(".pm")).not.toBeNull();
  }

  it("adds a blank page at the end and shows it", async () => {
    const book = await makeBook(5);
    openReader(book.id, 1);
    await opened("2 / 5");
    await openPageManager();
    $<HTMLButtonElement>(".pm-add")!.click();
    await opened("6 / 6");
    expect($(".pm")).toBeNull();
    await expect.poll(async () => (await getBook(book.id))!.pageCount).toBe(6);
    const pages = await listPages(book.id);
    expect(pages.map((p) => p.order)).toEqual([0, 1, 2, 3, 4, 5]);
    expect(pages[5]).toMatchObject({ kind: "blank", pattern: "ruled", width: 794, height: 1123 });
    await expect.poll(async () => (await getBook(book.id))!.lastPageOrder).toBe(5);
  });

  it("deletes the last of three pages and shows page 2; refuses on a one-page book", async () => {
    const book = await makeBook(3);
    const doomed = (await listPages(book.id))[2]!;
    openReader(book.id, 2);
    await opened("3 / 3");
    await openPageManager();
    $<HTMLButtonElement>(".pm-del")!.click();
    await opened("2 / 2");
    expect($(".pm")).toBeNull();
    await expect.poll(async () => (await listPages(book.id)).map((p) => p.order)).toEqual([0, 1]);
    expect((await getBook(book.id))!.pageCount).toBe(2);
    expect((await listTombstones("page")).map((t) => t.targetId)).toEqual([doomed.id]);

    closeReader();
    const single = await makeBook(1);
    openReader(single.id);
    await opened("1 / 1");
    await openPageManager();
    const del = $<HTMLButtonElement>(".pm-del")!;
    expect(del.disabled).toBe(true);
    del.click();
    await animationsDone();
    expect((await listPages(single.id))).toHaveLength(1);
  });

  it("appends four pages after page 2 and shows page 3 with a notice", async () => {
    const book = await makeBook(3);
    const before = await listPages(book.id);
    openReader(book.id, 1);
    await opened("2 / 3");
    await openPageManager();
    const input = $<HTMLInputElement>(".pm input[type=file]")!;
    const files = new DataTransfer();
    files.items.add(await fixtureFile("b.png"));
    files.items.add(await fixtureFile("three.pdf"));
    // Every text the status line shows on the way, and whether the busy dot was beside it.
    const shown: string[] = [];
    const watcher = new MutationObserver(() => {
      const line = $(".rd-busy");
      const text = line ? `${line.querySelector(".rd-busy-dot") ? "● " : ""}${line.textContent}` : "";
      if (text && text !== shown.at(-1)) shown.push(text);
    });
    watcher.observe($(".rd")!, { subtree: true, childList: true, characterData: true });
    input.files = files.files;
    input.dispatchEvent(new Event("change", { bubbles: true }));
    expect(input.value).toBe("");
    await expect.poll(chip, { timeout: 10_000 }).toBe("3 / 7");
    await expect.poll(() => $(".rd-busy")?.textContent).toBe("已续加 4 页");
    watcher.disconnect();
    expect(shown[0]).toBe("● 准备中");
    // Progress with a total: the stage, a space, the count, " / " and the total.
    expect(shown.some((t) => /^● 正在\S+ \d+ \/ \d+$/.test(t))).toBe(true);
    expect(shown.at(-1)).toBe("已续加 4 页");
    // The sheet stays open through an append.
    expect($(".pm")).not.toBeNull();
    const after = await listPages(book.id);
    expect(after.map((p) => p.id)).toEqual([before[0]!.id, before[1]!.id, ...after.slice(2, 6).map((p) => p.id), before[2]!.id]);
    expect(after.slice(2, 6).map((p) => p.kind)).toEqual(["image", "pdf", "pdf", "pdf"]);
  });

  it("keeps a stroke in progress when an append's end shows its first page", async () => {
    const book = await makeBook(2);
    const before = await listPages(book.id);
    openReader(book.id);
    await opened("1 / 2");
    await openPageManager();
    const input = $<HTMLInputElement>(".pm input[type=file]")!;
    const files = new DataTransfer();
    files.items.add(await fixtureFile("three.pdf"));
    // The append cannot store its pages before the pen is down.
    const release = await holdPageStore();
    input.files = files.files;
    input.dispatchEvent(new Event("change", { bubbles: true }));
    $<HTMLButtonElement>(".pm-close")!.click();
    await settleTransform();
    // The pen is down and moving when the append ends and turns to page 2.
    const r = $(".pg")!.getBoundingClientRect();
    const from = { x: r.left + r.width * 0.2, y: r.top + r.height * 0.3 };
    await pointer("mousePressed", from.x, from.y, "pen");
    expect(chip()).toBe("1 / 2");
    release();
    let step = 0;
    while (chip() === "1 / 2" && step < 400) {
      step++;
      await pointer("mouseMoved", from.x + (step % 40) * 4, from.y + Math.floor(step / 40) * 3, "pen");
      await new Promise((r) => requestAnimationFrame(r));
    }
    await pointer("mouseReleased", from.x, from.y, "pen");
    expect(chip()).toBe("2 / 5");
    await expect.poll(async () => (await listStrokes(before[0]!.id)).length).toBe(1);
  });

  it("shows an append failure as its message", async () => {
    const book = await makeBook(2);
    openReader(book.id);
    await opened("1 / 2");
    await openPageManager();
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const input = $<HTMLInputElement>(".pm input[type=file]")!;
    const files = new DataTransfer();
    files.items.add(new File(["hello"], "notes.txt", { type: "text/plain" }));
    input.files = files.files;
    input.dispatchEvent(new Event("change", { bubbles: true }));
    await expect.poll(() => $(".rd-busy")?.textContent).toBe("暂不支持这种格式：notes.txt");
    errors.mockRestore();
    expect(chip()).toBe("1 / 2");
    expect($<HTMLButtonElement>(".pm-append")!.disabled).toBe(false);
  });
});
