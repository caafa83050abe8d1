// The reader on a PDF with bookmarks and links (fixtures/reading.pdf, five
// text pages): pages drawn ahead, the contents panel, links.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cdp, commands, page } from "vitest/browser";
import { ReaderScreen } from "../../reader";
import { PagePictures } from "../../reader/pictures";
import { defaultPageSize, listStrokes, newId, putAsset, putBook, putPages, type Page } from "../../store";
import { newBook } from "../../import";
import { clearLibrary, fixtureBytes, mount } from "./fixtures";
import { clickAt, pointerAt } from "./input";
import "../../shelf/theme.css";

const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector);
const chip = () => $(".rd-page-chip")?.textContent ?? null;
const onLeave = vi.fn();
let unmount: (() => void) | null = null;

/**
 * A book of reading.pdf whose pages come in `order` (PDF page numbers; 0 for a
 * ruled page between them), opened in the reader at index `at`.
 */
async function openBook(order: number[], at = 0, pictures?: PagePictures): Promise<Page[]> {
  const blob = await fixtureBytes("reading.pdf");
  const asset = { id: newId("asset"), blob, mime: "application/pdf", name: "reading.pdf", size: blob.size };
  await putAsset(asset);
  const book = newBook("阅读", order.length);
  await putBook(book);
  const pages: Page[] = order.map((pdfPage, i) =>
    pdfPage === 0
      ? { id: newId("page"), bookId: book.id, order: i, kind: "blank", pattern: "ruled", ...defaultPageSize }
      : { id: newId("page"), bookId: book.id, order: i, kind: "pdf", assetId: asset.id, pdfPage, width: 612, height: 792 },
  );
  await putPages(pages);
  unmount = mount(<ReaderScreen bookId={book.id} pageOrder={at} onLeave={onLeave} pictures={pictures} />, { fullWindow: true });
  await expect.poll(() => $(".pg")?.dataset.state, { timeout: 10_000 }).toBe("ready");
  return pages;
}

/** A client point on the shown page at PDF coordinates (x, y) of a 612 × 792 page. */
function pagePoint(x: number, y: number) {
  const r = $(".pg")!.getBoundingClientRect();
  return { x: r.left + (x / 612) * r.width, y: r.top + ((792 - y) / 792) * r.height };
}

async function click(at: { x: number; y: number }, pointerType: "mouse" | "pen" = "mouse") {
  await pointerAt("mousePressed", at, pointerType);
  await pointerAt("mouseReleased", at, pointerType);
}

async function key(name: string) {
  window.focus();
  await cdp().send("Input.dispatchKeyEvent", { type: "keyDown", key: name, code: name });
  await cdp().send("Input.dispatchKeyEvent", { type: "keyUp", key: name, code: name });
}

// The first page's links (PDF coordinates of their middles).
const LINK_TO_CHAPTER_2 = { x: 185, y: 661 };
const LINK_HTTPS = { x: 200, y: 639 };
const LINK_FILE = { x: 200, y: 595 };

beforeEach(async () => {
  await clearLibrary();
  localStorage.clear();
  localStorage.setItem("pennark.edit-mode", "0");
  onLeave.mockReset();
  await page.viewport(600, 1000);
});
afterEach(() => {
  unmount?.();
  unmount = null;
  vi.restoreAllMocks();
});

describe("pages drawn ahead", () => {
  it("turns to the next page and back without drawing either again", async () => {
    const pictures = new PagePictures();
    const pages = await openBook([1, 2, 3], 1, pictures);
    // The next page, then the previous one, are drawn once the page shown is.
    await expect.poll(() => pictures.idle && pictures.size === 2, { timeout: 10_000 }).toBe(true);
    const view = $(".pg")!;
    const states: string[] = [];
    const watch = new MutationObserver(() => states.push(view.dataset.state ?? ""));
    watch.observe(view, { attributes: true, attributeFilter: ["data-state"] });
    for (const [name, index] of [["ArrowRight", 2], ["ArrowLeft", 1], ["ArrowLeft", 0]] as const) {
      await key(name);
      await expect.poll(() => view.dataset.pageId).toBe(pages[index]!.id);
      expect(view.dataset.state).toBe("ready");
    }
    watch.disconnect();
    // Every turn swapped a finished picture in: the page never showed its loading state.
    expect(states).not.toContain("loading");
  });
});

describe("contents", () => {
  it("lists the nested bookmarks and goes to the book's page of each, in a book of its own order", async () => {
    // PDF pages backwards, with a ruled page between pages 3 and 2.
    const pages = await openBook([5, 4, 3, 0, 2, 1]);
    const button = await vi.waitFor(() => {
      const b = $<HTMLButtonElement>(".rd-contents");
      if (!b) throw new Error("no contents button");
      return b;
    });
    expect(button.textContent).toBe("目录");
    await clickAt(button);
    const titles = () => [...document.querySelectorAll(".toc-title")].map((t) => t.textContent);
    await expect.poll(titles).toEqual(["Chapter 1 Getting started", "Section 1.1 Opening a file", "Section 1.2 Reading", "Chapter 2 Searching"]);
    // Keyboard reachable: the panel takes the focus on its first entry.
    expect(document.activeElement?.textContent).toBe("Chapter 1 Getting started");

    const go = async (title: string, expectedIndex: number) => {
      await vi.waitFor(() => [...document.querySelectorAll<HTMLButtonElement>(".toc-title")].find((t) => t.textContent === title)!.click());
      await expect.poll(chip).toBe(`${expectedIndex + 1} / ${pages.length}`);
    };
    await go("Section 1.1 Opening a file", 4); // PDF page 2
    await go("Section 1.2 Reading", 2); // a named destination, PDF page 3
    // The closed entry opens on its toggle and shows its child.
    const toggle = [...document.querySelectorAll<HTMLButtonElement>(".toc-toggle")].find((t) => t.getAttribute("aria-label") === "展开")!;
    toggle.click();
    await go("Section 1.2.1 Turning pages", 1); // PDF page 4
    await go("Chapter 2 Searching", 0); // PDF page 5
    // Collapsing the chapter hides its sections.
    [...document.querySelectorAll<HTMLButtonElement>(".toc-toggle")].find((t) => t.getAttribute("aria-label") === "收起")!.click();
    await expect.poll(titles).toEqual(["Chapter 1 Getting started", "Chapter 2 Searching"]);

    await key("Escape");
    await expect.poll(() => $(".toc")).toBeNull();
    expect(onLeave).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(button);
  });

  it("moves through the bookmarks with the arrow keys, which turn no page meanwhile", async () => {
    await openBook([1, 2, 3, 4, 5], 2);
    await vi.waitFor(() => $<HTMLButtonElement>(".rd-contents")!.click());
    const focused = () => document.activeElement?.textContent;
    await expect.poll(focused).toBe("Chapter 1 Getting started");
    const steps: [string, string][] = [
      ["ArrowDown", "Section 1.1 Opening a file"],
      ["ArrowRight", "Section 1.1 Opening a file"], // a leaf: nothing to open
      ["ArrowDown", "Section 1.2 Reading"],
      ["ArrowRight", "Section 1.2 Reading"], // opens the closed entry
      ["ArrowRight", "Section 1.2.1 Turning pages"],
      ["ArrowLeft", "Section 1.2 Reading"],
      ["ArrowLeft", "Section 1.2 Reading"], // closes it
      ["ArrowDown", "Chapter 2 Searching"],
      ["ArrowUp", "Section 1.2 Reading"],
      ["PageDown", "Section 1.2 Reading"],
      ["Home", "Chapter 1 Getting started"],
      ["ArrowLeft", "Chapter 1 Getting started"], // closes the chapter
      ["End", "Chapter 2 Searching"],
    ];
    for (const [name, title] of steps) {
      await key(name);
      await expect.poll(focused, { message: name }).toBe(title);
      expect(chip(), name).toBe("3 / 5");
    }
    expect([...document.querySelectorAll(".toc-title")].map((t) => t.textContent)).toEqual(["Chapter 1 Getting started", "Chapter 2 Searching"]);
  });

  it("names a bookmark whose page the book no longer has, and shows no button for a PDF without bookmarks", async () => {
    await openBook([2, 3]);
    await vi.waitFor(() => $<HTMLButtonElement>(".rd-contents")!.click());
    await vi.waitFor(() => [...document.querySelectorAll<HTMLButtonElement>(".toc-title")].find((t) => t.textContent === "Chapter 1 Getting started")!.click());
    await expect.poll(() => $(".rd-busy")?.textContent).toBe("目标页不在这本书里");
    expect(chip()).toBe("1 / 2");
    unmount?.();

    const blob = await fixtureBytes("three.pdf");
    const asset = { id: newId("asset"), blob, mime: "application/pdf", name: "three.pdf", size: blob.size };
    await putAsset(asset);
    const book = newBook("三页", 1);
    await putBook(book);
    await putPages([{ id: newId("page"), bookId: book.id, order: 0, kind: "pdf", assetId: asset.id, pdfPage: 1, width: 595, height: 842 }]);
    unmount = mount(<ReaderScreen bookId={book.id} pageOrder={0} onLeave={onLeave} />, { fullWindow: true });
    await expect.poll(() => $(".pg")?.dataset.state, { timeout: 10_000 }).toBe("ready");
    expect($(".rd-contents")).toBeNull();
  });
});

describe("links", () => {
  const linksShown = () => expect.poll(() => document.querySelectorAll(".pg-link").length).toBe(4);

  it("follows an internal link while reading and in hand mode; with the pen a press there draws", async () => {
    const pages = await openBook([1, 0, 2, 3, 4, 5]);
    await linksShown();
    await click(pagePoint(LINK_TO_CHAPTER_2.x, LINK_TO_CHAPTER_2.y));
    await expect.poll(chip).toBe("6 / 6");

    // Edit mode with the pen: the press draws a stroke and the page stays.
    localStorage.setItem("pennark.edit-mode", "1");
    localStorage.setItem("pennark.ink.setting", JSON.stringify({ tool: "pen", color: "#1F3A5F", width: 2.5, widths: { pen: 2.5, highlighter: 24 }, penShape: "free" }));
    unmount?.();
    unmount = mount(<ReaderScreen bookId={pages[0]!.bookId} pageOrder={0} onLeave={onLeave} />, { fullWindow: true });
    await expect.poll(() => $(".pg")?.dataset.state, { timeout: 10_000 }).toBe("ready");
    await linksShown();
    await click(pagePoint(LINK_TO_CHAPTER_2.x, LINK_TO_CHAPTER_2.y), "pen");
    await expect.poll(async () => (await listStrokes(pages[0]!.id)).length).toBe(1);
    expect(chip()).toBe("1 / 6");

    // The hand tool: the link is followed again.
    $<HTMLButtonElement>('[aria-label="手型（拖动页面）"]')!.click();
    await expect.poll(() => $(".rd.is-hand")).not.toBeNull();
    await click(pagePoint(LINK_TO_CHAPTER_2.x, LINK_TO_CHAPTER_2.y));
    await expect.poll(chip).toBe("6 / 6");
  });

  it("asks before opening an https link and refuses a file: link", async () => {
    const opened = vi.spyOn(window, "open").mockReturnValue(null);
    await openBook([1]);
    await linksShown();

    await click(pagePoint(LINK_FILE.x, LINK_FILE.y));
    await expect.poll(() => $(".rd-busy")?.textContent).toBe("只能打开 http、https 和 mailto 链接");
    expect($(".rd-link-confirm")).toBeNull();

    await click(pagePoint(LINK_HTTPS.x, LINK_HTTPS.y));
    await expect.poll(() => $(".rd-link-confirm-title")?.textContent).toBe("在浏览器中打开 https://example.org/guide？");
    // Escape answers no, and leaves the reader open.
    await key("Escape");
    await expect.poll(() => $(".rd-link-confirm")).toBeNull();
    expect(onLeave).not.toHaveBeenCalled();
    expect(opened).not.toHaveBeenCalled();

    await click(pagePoint(LINK_HTTPS.x, LINK_HTTPS.y));
    await vi.waitFor(() => clickAt($(".rd-link-confirm-open")!));
    await expect.poll(() => opened.mock.calls.length).toBe(1);
    expect(opened.mock.calls[0]![0]).toBe("https://example.org/guide");
    expect(chip()).toBe("1 / 1");
  });
});

describe("search", () => {
  const counter = () => $(".rd-search-count")?.textContent ?? "";
  const marks = () => document.querySelectorAll(".pg .pg-mark").length;
  const currentMarks = () => document.querySelectorAll(".pg .pg-mark.is-current").length;

  it("finds with Ctrl+F, marks the matches under the ink, and steps with Enter and Shift+Enter", async () => {
    const pages = await openBook([1, 2, 3, 4, 5]);
    window.focus();
    await cdp().send("Input.dispatchKeyEvent", { type: "keyDown", key: "f", code: "KeyF", modifiers: 2 });
    await cdp().send("Input.dispatchKeyEvent", { type: "keyUp", key: "f", code: "KeyF", modifiers: 2 });
    await expect.poll(() => document.activeElement?.getAttribute("aria-label")).toBe("搜索");
    // Capitals and width forms fold: "ＦＯＸ" finds fox, Fox and FOX.
    await page.getByRole("searchbox").fill("ＦＯＸ");
    await expect.poll(counter, { timeout: 10_000 }).toBe("第 1 / 6 处");
    await expect.poll(marks).toBe(1);
    expect(currentMarks()).toBe(1);
    // The mark lies under the ink canvas, over the word on the page.
    const mark = $(".pg-mark")!.getBoundingClientRect();
    const word = pagePoint(72 + 125, 680 - 4);
    expect(mark.left).toBeLessThan(word.x);
    expect(mark.right).toBeGreaterThan(word.x - 10);
    const layers = [...$(".pg")!.children].map((c) => c.className);
    expect(layers.indexOf("pg-marks")).toBeLessThan(layers.findIndex((c) => c.startsWith("ink")));

    const press = async (shift: boolean) => {
      await cdp().send("Input.dispatchKeyEvent", { type: "keyDown", key: "Enter", code: "Enter", modifiers: shift ? 8 : 0, windowsVirtualKeyCode: 13 });
      await cdp().send("Input.dispatchKeyEvent", { type: "keyUp", key: "Enter", code: "Enter", modifiers: shift ? 8 : 0, windowsVirtualKeyCode: 13 });
    };
    await press(false);
    await expect.poll(counter).toBe("第 2 / 6 处");
    await expect.poll(chip).toBe("2 / 5");
    await press(false);
    await press(false);
    await expect.poll(counter).toBe("第 4 / 6 处");
    await expect.poll(chip).toBe("5 / 5");
    // Page 5 holds three matches, the first of them current.
    await expect.poll(marks).toBe(3);
    expect(currentMarks()).toBe(1);
    await press(true);
    await expect.poll(chip).toBe("3 / 5");
    expect(counter()).toBe("第 3 / 6 处");
    expect($(".pg")!.dataset.pageId).toBe(pages[2]!.id);

    await key("Escape");
    await expect.poll(() => $(".rd-search")).toBeNull();
    await expect.poll(marks).toBe(0);
    expect(onLeave).not.toHaveBeenCalled();
  });

  it("says when nothing is found", async () => {
    await openBook([1, 2]);
    $<HTMLButtonElement>(".rd-search-open")!.click();
    await page.getByRole("searchbox").fill("没有的词");
    await expect.poll(counter, { timeout: 10_000 }).toBe("没有找到");
  });
});

describe("text selection", () => {
  it("selects the page's text with the mouse and copies it; the pen does not draw meanwhile", async () => {
    localStorage.setItem("pennark.edit-mode", "1");
    const pages = await openBook([2]);
    await clickAt($(".rd-select")!);
    await expect.poll(() => $(".pg-text span")).not.toBeNull();
    // From the heading's first letter to the last line's end.
    const spans = [...document.querySelectorAll(".pg-text span")];
    const first = spans[0]!.getBoundingClientRect();
    const last = spans.at(-1)!.getBoundingClientRect();
    const from = { x: first.left + 1, y: first.top + first.height / 2 };
    const to = { x: last.right - 0.5, y: last.top + last.height / 2 };
    await pointerAt("mousePressed", from);
    for (let i = 1; i <= 8; i++) await pointerAt("mouseMoved", { x: from.x + ((to.x - from.x) * i) / 8, y: from.y + ((to.y - from.y) * i) / 8 });
    await pointerAt("mouseReleased", to);
    await expect.poll(() => $<HTMLButtonElement>(".rd-copy")?.disabled).toBe(false);

    let copied = "";
    const listen = (event: ClipboardEvent) => (copied = event.clipboardData?.getData("text/plain") ?? "");
    window.addEventListener("copy", listen);
    window.focus();
    await cdp().send("Input.dispatchKeyEvent", { type: "keyDown", key: "c", code: "KeyC", modifiers: 2, commands: ["copy"] });
    await cdp().send("Input.dispatchKeyEvent", { type: "keyUp", key: "c", code: "KeyC", modifiers: 2 });
    await expect.poll(() => copied).not.toBe("");
    window.removeEventListener("copy", listen);
    const words = (text: string) => text.replace(/\s+/g, " ").trim();
    const [poppler] = await commands.popplerTexts("ui/tests/fixtures/reading.pdf", 2, 2);
    expect(words(copied)).toBe(words(poppler!));

    // A pen press on the text selects; it draws nothing.
    await pointerAt("mousePressed", pagePoint(100, 500), "pen");
    await pointerAt("mouseMoved", pagePoint(200, 480), "pen");
    await pointerAt("mouseReleased", pagePoint(200, 480), "pen");
    expect(await listStrokes(pages[0]!.id)).toHaveLength(0);
    // Leaving the mode gives the page back to the pen.
    await clickAt($(".rd-select")!);
    await expect.poll(() => $(".pg-text.is-selectable")).toBeNull();
    await pointerAt("mousePressed", pagePoint(100, 500), "pen");
    await pointerAt("mouseMoved", pagePoint(200, 480), "pen");
    await pointerAt("mouseReleased", pagePoint(200, 480), "pen");
    await expect.poll(async () => (await listStrokes(pages[0]!.id)).length).toBe(1);
  });
});
