// Selecting handwriting in the reader with real pointer and key input: lasso,
// move, resize, recolour, width, delete, copy and paste, undo and redo, as
// the user does them and as the library then holds them.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cdp, page } from "vitest/browser";
import { ReaderScreen } from "../../reader";
import { clearInkClipboard } from "../../ink";
import { defaultPageSize, listStrokes, listTombstones, newId, putBook, putPages, putStrokes, type Book, type Page, type Stroke } from "../../store";
import { newBook } from "../../import";
import { clearLibrary, mount } from "./fixtures";
import { clickAt, pointerAt, pressAlong } from "./input";
import "../../shelf/theme.css";

// Screenshots for looking at, outside the tree.
const shots = "../../../build/shots";

function blankPage(bookId: string, order: number): Page {
  return { id: newId("page"), bookId, order, kind: "blank", pattern: "ruled", ...defaultPageSize };
}

/** A short horizontal pen line at page height y (page widths), from x0 to x1. */
function line(pageId: string, y: number, x0: number, x1: number, extra: Partial<Stroke> = {}): Stroke {
  const points = Array.from({ length: 6 }, (_, i) => ({ x: x0 + ((x1 - x0) * i) / 5, y, p: 0.5 }));
  return { id: newId("stroke"), pageId, tool: "pen", color: "#1F3A5F", width: 3, points, createdAt: 1000 + y * 1000, ...extra };
}

async function makeBook(title: string, pageCount: number): Promise<{ book: Book; pages: Page[] }> {
  const book = { ...newBook(title, pageCount), lastPageOrder: 0 };
  const pages = Array.from({ length: pageCount }, (_, i) => blankPage(book.id, i));
  await putBook(book);
  await putPages(pages);
  return { book, pages };
}

let unmount: (() => void) | null = null;
function openReader(bookId: string) {
  unmount?.();
  unmount = mount(<ReaderScreen bookId={bookId} pageOrder={0} onLeave={() => {}} />, { fullWindow: true });
}

const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector);
const box = () => $(".ink-selbox");

/** Client position of a point given in page widths on the page shown. */
function at(x: number, y: number) {
  const r = $(".pg")!.getBoundingClientRect();
  return { x: r.left + x * r.width, y: r.top + y * r.width };
}

/** A closed loop around the page-width box, through its corners. */
function loopAround(x0: number, y0: number, x1: number, y1: number) {
  return [at(x0, y0), at(x1, y0), at(x1, y1), at(x0, y1), at(x0, y0 + 0.01)];
}

async function key(keyName: string, modifiers = 0) {
  window.focus();
  const code = keyName.length === 1 ? `Key${keyName.toUpperCase()}` : keyName;
  const text = keyName.length === 1 && modifiers === 0 ? keyName : undefined;
  await cdp().send("Input.dispatchKeyEvent", { type: "keyDown", key: keyName, code, text, modifiers });
  await cdp().send("Input.dispatchKeyEvent", { type: "keyUp", key: keyName, code, modifiers });
}
const CTRL = 2;
const SHIFT = 8;

async function stored(pageId: string): Promise<Stroke[]> {
  return listStrokes(pageId);
}

/** Waits until the page's stored strokes satisfy the check, and returns them. */
async function storedWhen(pageId: string, check: (strokes: Stroke[]) => boolean): Promise<Stroke[]> {
  let last: Stroke[] = [];
  await expect.poll(async () => check((last = await stored(pageId)))).toBe(true);
  return last;
}

const pointsOf = (s: Stroke) => s.points.map((p) => [Math.fround(p.x), Math.fround(p.y)]);
const near = (a: number, b: number, eps = 1e-4) => Math.abs(a - b) < eps;

async function opened() {
  await expect.poll(() => document.querySelectorAll(".ink-live").length).toBeGreaterThan(0);
}

async function lassoSelect(x0: number, y0: number, x1: number, y1: number, count: number) {
  await pressAlong(loopAround(x0, y0, x1, y1));
  await expect.poll(selectedCount).toBe(count);
}

function selectedCount(): number {
  return Number(box()?.dataset.count ?? 0);
}

describe("selecting handwriting", () => {
  let book: Book;
  let pages: Page[];
  let a: Stroke;
  let b: Stroke;
  let c: Stroke;

  beforeEach(async () => {
    await clearLibrary();
    localStorage.clear();
    clearInkClipboard();
    await page.viewport(600, 1000);
    ({ book, pages } = await makeBook("选择之书", 2));
    a = line(pages[0]!.id, 0.2, 0.2, 0.4);
    b = line(pages[0]!.id, 0.3, 0.25, 0.45, { tool: "highlighter", width: 4, color: "#B5443A" });
    c = line(pages[0]!.id, 0.9, 0.2, 0.4);
    await putStrokes([a, b, c]);
    openReader(book.id);
    await opened();
    await key("s");
    await expect.poll(() => $('[aria-label="选择"]')?.getAttribute("aria-pressed")).toBe("true");
  });
  afterEach(() => {
    unmount?.();
    unmount = null;
    // The chosen tool is stored; the next file starts from the pen.
    localStorage.clear();
  });

  it("lassoes two strokes, drags them as one step, and undo and redo restore the exact strokes", async () => {
    await lassoSelect(0.1, 0.12, 0.6, 0.4, 2);
    // Drag from inside the box by (0.1, 0.2) page widths.
    const from = at(0.3, 0.25);
    const to = at(0.4, 0.45);
    const path = Array.from({ length: 9 }, (_, i) => ({ x: from.x + ((to.x - from.x) * i) / 8, y: from.y + ((to.y - from.y) * i) / 8 }));
    await pressAlong(path);
    const moved = await storedWhen(pages[0]!.id, (s) => s.length === 3 && !s.some((x) => x.id === a.id));
    const others = moved.filter((s) => s.id !== c.id);
    expect(others).toHaveLength(2);
    const dx = others.find((s) => s.tool === "pen")!.points[0]!.x - a.points[0]!.x;
    const dy = others.find((s) => s.tool === "pen")!.points[0]!.y - a.points[0]!.y;
    expect(near(dx, 0.1, 0.003) && near(dy, 0.2, 0.003)).toBe(true);
    for (const [old, now] of [[a, others.find((s) => s.tool === "pen")!], [b, others.find((s) => s.tool === "highlighter")!]] as const) {
      expect(now.points.every((p, i) => near(p.x - old.points[i]!.x, dx) && near(p.y - old.points[i]!.y, dy))).toBe(true);
      expect({ ...now, points: [], id: "", createdAt: 0 }).toEqual({ ...old, points: [], id: "", createdAt: 0 });
    }
    // The old strokes are erased for sync, not just replaced.
    const tombs = (await listTombstones("stroke")).map((t) => t.targetId);
    expect(tombs).toEqual(expect.arrayContaining([a.id, b.id]));

    await key("z", CTRL);
    const back = await storedWhen(pages[0]!.id, (s) => s.some((x) => x.id === a.id) && s.length === 3);
    for (const old of [a, b, c]) {
      const now = back.find((s) => s.id === old.id)!;
      expect(pointsOf(now)).toEqual(pointsOf(old));
      expect([now.color, now.width, now.tool]).toEqual([old.color, old.width, old.tool]);
    }
    // The selection follows the undo onto the restored strokes.
    expect(selectedCount()).toBe(2);

    await key("z", CTRL | SHIFT);
    const again = await storedWhen(pages[0]!.id, (s) => s.length === 3 && !s.some((x) => x.id === a.id));
    expect(again.map((s) => s.id).sort()).toEqual(moved.map((s) => s.id).sort());
  });

  it("a tap picks one stroke; resizing a corner scales points and widths, keeping the ratio unless Shift is held", async () => {
    const shown = at(0.3, 0.2);
    await pressAlong([shown, shown]);
    await expect.poll(selectedCount).toBe(1);
    const r = box()!.getBoundingClientRect();
    // Drag the bottom-right handle outward: the box doubles in width.
    const corner = { x: r.right, y: r.bottom };
    await pressAlong([corner, { x: corner.x + r.width / 2, y: corner.y }, { x: corner.x + r.width, y: corner.y }]);
    const scaled = await storedWhen(pages[0]!.id, (s) => !s.some((x) => x.id === a.id));
    const now = scaled.find((s) => s.tool === "pen" && s.id !== c.id)!;
    const span = (s: Stroke) => s.points[s.points.length - 1]!.x - s.points[0]!.x;
    expect(span(now) / span(a)).toBeGreaterThan(1.8);
    expect(now.width / a.width).toBeCloseTo(span(now) / span(a), 1);

    // With Shift, only the height grows: a line keeps its length and its width follows the mean of the axes.
    const r2 = box()!.getBoundingClientRect();
    const c2 = { x: r2.right, y: r2.bottom };
    await pressAlong([c2, { x: c2.x, y: c2.y + r2.height }, { x: c2.x, y: c2.y + r2.height * 2 }], "mouse", SHIFT);
    const free = await storedWhen(pages[0]!.id, (s) => !s.some((x) => x.id === now.id));
    const last = free.find((s) => s.tool === "pen" && s.id !== c.id)!;
    expect(span(last)).toBeCloseTo(span(now), 4);
    expect(last.width).toBeGreaterThan(now.width);
  });

  it("recolours from the presets and sets the width from the popover, each one undo step", async () => {
    await lassoSelect(0.1, 0.12, 0.6, 0.4, 2);
    await clickAt($('[aria-label="颜色"]')!);
    await clickAt($('[aria-label="颜色 #3E5C4B"]')!);
    const green = await storedWhen(pages[0]!.id, (s) => s.filter((x) => x.color === "#3E5C4B").length === 2);
    expect(green.find((s) => s.id === c.id)!.color).toBe("#1F3A5F");
    // A second click is a step of its own: undo goes back to green, not to the first colours.
    await clickAt($('[aria-label="颜色"]')!);
    await clickAt($('[aria-label="颜色 #2E2620"]')!);
    await storedWhen(pages[0]!.id, (s) => s.filter((x) => x.color === "#2E2620").length === 2);
    await key("z", CTRL);
    await storedWhen(pages[0]!.id, (s) => s.filter((x) => x.color === "#3E5C4B").length === 2);

    await clickAt($('[aria-label="笔宽"]')!);
    const field = $<HTMLInputElement>('[aria-label="笔宽数值"]')!;
    field.focus();
    field.select();
    await cdp().send("Input.insertText", { text: "12" });
    await key("Enter");
    const wide = await storedWhen(pages[0]!.id, (s) => s.some((x) => x.tool === "pen" && x.width === 12));
    // The highlighter stores a sixth of its band.
    expect(wide.find((s) => s.tool === "highlighter")!.width).toBeCloseTo(2, 5);
    await key("Escape");

    await key("z", CTRL);
    await storedWhen(pages[0]!.id, (s) => s.filter((x) => x.color === "#3E5C4B" && x.width !== 12).length === 2);
    await key("z", CTRL);
    const original = await storedWhen(pages[0]!.id, (s) => s.some((x) => x.id === a.id) && s.some((x) => x.id === b.id));
    expect(original.find((s) => s.id === b.id)!.color).toBe("#B5443A");
  });

  it("deletes with the key and with the button; undo brings the strokes back", async () => {
    await lassoSelect(0.1, 0.12, 0.6, 0.4, 2);
    await key("Delete");
    await storedWhen(pages[0]!.id, (s) => s.length === 1);
    expect(box()).toBeNull();
    await key("z", CTRL);
    await storedWhen(pages[0]!.id, (s) => s.length === 3);
    await expect.poll(selectedCount).toBe(2);
    await clickAt([...document.querySelectorAll(".ink-selbar button")].find((el) => el.textContent === "删除")!);
    await storedWhen(pages[0]!.id, (s) => s.length === 1 && s[0]!.id === c.id);
  });

  it("with the pen's barrel button held, lassoes while the pen is chosen; the pen then still draws", async () => {
    await key("p");
    await expect.poll(() => $('[aria-label="钢笔"]')?.getAttribute("aria-pressed")).toBe("true");
    await pressAlong(loopAround(0.1, 0.12, 0.6, 0.4), "pen", 0, "right");
    await expect.poll(selectedCount).toBe(2);
    // A plain pen stroke elsewhere draws, and ends the selection.
    await pressAlong([at(0.2, 0.6), at(0.3, 0.6), at(0.4, 0.62)], "pen");
    await storedWhen(pages[0]!.id, (s) => s.length === 4);
    expect(box()).toBeNull();
  });

  it("ends the selection with a tap beside the strokes or a press in the reading area off the page", async () => {
    await lassoSelect(0.1, 0.12, 0.6, 0.4, 2);
    const beside = at(0.8, 0.7);
    await pressAlong([beside, beside]);
    await expect.poll(box).toBeNull();
    await lassoSelect(0.1, 0.12, 0.6, 0.4, 2);
    const pg = $(".pg")!.getBoundingClientRect();
    const margin = { x: pg.left / 2, y: pg.top + 40 };
    await pressAlong([margin, margin]);
    await expect.poll(box).toBeNull();
    expect((await stored(pages[0]!.id)).map((s) => s.id).sort()).toEqual([a.id, b.id, c.id].sort());
  });

  it("copies to another page and to another book, pasting at the same place or under the pointer", async () => {
    await lassoSelect(0.1, 0.12, 0.6, 0.4, 2);
    await key("c", CTRL);
    await key("Escape");
    await expect.poll(box).toBeNull();
    // Duplicate and nudge on the first page: each is a step of its own.
    await lassoSelect(0.1, 0.85, 0.6, 0.95, 1);
    await key("d", CTRL);
    await storedWhen(pages[0]!.id, (s) => s.length === 4);
    await key("ArrowDown", SHIFT);
    const nudged = await storedWhen(pages[0]!.id, (s) => s.length === 4 && s.some((x) => near(x.points[0]!.y, 0.9 + 0.02 + 0.02)));
    expect(nudged.some((x) => x.id === c.id)).toBe(true);
    await key("Escape");

    await key("ArrowRight");
    await expect.poll(() => $(".pg")!.dataset.pageId).toBe(pages[1]!.id);
    // The pointer away from the pages: at the copied place.
    await pointerAt("mouseMoved", { x: 5, y: 5 });
    await key("v", CTRL);
    const same = await storedWhen(pages[1]!.id, (s) => s.length === 2);
    const pen = same.find((s) => s.tool === "pen")!;
    expect(pointsOf(pen)).toEqual(pointsOf(a));
    expect(pen.id).not.toBe(a.id);
    expect(pen.pageId).toBe(pages[1]!.id);

    const other = await makeBook("另一本", 1);
    openReader(other.book.id);
    await opened();
    await key("s");
    const target = at(0.5, 0.8);
    await pointerAt("mouseMoved", target);
    await key("v", CTRL);
    const there = await storedWhen(other.pages[0]!.id, (s) => s.length === 2);
    const xs = there.flatMap((s) => s.points.map((p) => p.x));
    const ys = there.flatMap((s) => s.points.map((p) => p.y));
    expect(near((Math.min(...xs) + Math.max(...xs)) / 2, 0.5, 0.03)).toBe(true);
    expect(near((Math.min(...ys) + Math.max(...ys)) / 2, 0.8, 0.03)).toBe(true);
    // The source book is untouched by the pastes elsewhere.
    expect((await stored(pages[0]!.id)).some((s) => s.id === a.id)).toBe(true);
  });

  it("cut removes, undo of the paste leaves the page as it was", async () => {
    await lassoSelect(0.1, 0.12, 0.6, 0.4, 2);
    await key("x", CTRL);
    await storedWhen(pages[0]!.id, (s) => s.length === 1);
    await key("v", CTRL);
    await storedWhen(pages[0]!.id, (s) => s.length === 3);
    await key("z", CTRL);
    await storedWhen(pages[0]!.id, (s) => s.length === 1);
  });

  for (const theme of ["light", "dark"] as const) {
    it(`looks right with a selection in the ${theme} theme`, async () => {
      document.documentElement.dataset.theme = theme;
      await cdp().send("Emulation.setEmulatedMedia", { features: [{ name: "prefers-color-scheme", value: theme }] });
      await lassoSelect(0.1, 0.12, 0.6, 0.4, 2);
      await page.screenshot({ path: `${shots}/selection-${theme}.png` });
      // A lasso in progress.
      const loop = loopAround(0.15, 0.6, 0.7, 0.85);
      await pointerAt("mousePressed", loop[0]!);
      for (const p of loop.slice(1, 4)) await pointerAt("mouseMoved", p);
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      await page.screenshot({ path: `${shots}/lasso-${theme}.png` });
      await pointerAt("mouseReleased", loop[3]!);
      // The first selection dragged halfway: lifted off the page onto its own layer.
      await lassoSelect(0.1, 0.12, 0.6, 0.4, 2);
      const grab = at(0.3, 0.25);
      await pointerAt("mousePressed", grab);
      await pointerAt("mouseMoved", { x: grab.x + 60, y: grab.y + 120 });
      await expect.poll(() => $(".ink-sel")!.style.transform).not.toBe("");
      await page.screenshot({ path: `${shots}/drag-${theme}.png` });
      await pointerAt("mouseReleased", { x: grab.x + 60, y: grab.y + 120 });
      delete document.documentElement.dataset.theme;
      await cdp().send("Emulation.setEmulatedMedia", { features: [] });
    });
  }
});
