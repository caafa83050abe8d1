import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cdp, page } from "vitest/browser";
import { ReaderScreen } from "../../reader";
import { defaultPageSize, getBook, listPages, newId, putBook, putPages, putStrokes, type Book } from "../../store";
import { newBook } from "../../import";
import "../../shelf/theme.css";
import { clearLibrary, mount } from "./fixtures";
import { centreOf, toScreen } from "./input";

async function makeBook(pageCount: number, title = "缩略图测试"): Promise<{ book: Book; ids: string[] }> {
  const book = newBook(title, pageCount);
  await putBook(book);
  const ids = Array.from({ length: pageCount }, () => newId("page"));
  await putPages(ids.map((id, order) => ({ id, bookId: book.id, order, kind: "blank" as const, pattern: "plain", ...defaultPageSize })));
  return { book, ids };
}

let unmount: (() => void) | null = null;
const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector);
const items = () => [...document.querySelectorAll<HTMLElement>(".pm-item")];
const inView = (element: Element, view: DOMRect) => {
  const r = element.getBoundingClientRect();
  return r.right > view.left && r.left < view.right;
};

function mountReader(bookId: string, pageOrder = 0) {
  unmount = mount(<ReaderScreen bookId={bookId} pageOrder={pageOrder} onLeave={() => {}} />, { fullWindow: true });
}

function unmountReader() {
  unmount?.();
  unmount = null;
}

async function openSheet(chip: string) {
  await expect.poll(() => $(".rd-page-chip")?.textContent).toBe(chip);
  $<HTMLButtonElement>(".rd-pages")!.click();
  await expect.poll(() => $(".pm")).not.toBeNull();
  // The sheet slides up over 0.26 s; pointer input aims at where it comes to rest.
  await expect.poll(() => $(".pm")!.getAnimations({ subtree: true }).length).toBe(0);
}

async function mouse(type: "mousePressed" | "mouseMoved" | "mouseReleased", x: number, y: number) {
  const p = toScreen(x, y);
  await cdp().send("Input.dispatchMouseEvent", { type, x: p.x, y: p.y, button: "left", buttons: type === "mouseReleased" ? 0 : 1, clickCount: 1 });
}

describe("page manager thumbnails and reordering", () => {
  beforeEach(async () => {
    await clearLibrary();
    localStorage.clear();
    await page.viewport(700, 900);
  });
  afterEach(unmountReader);

  it("shows a page's ink in its card, also for a page the reader has not opened", async () => {
    const { book, ids } = await makeBook(3);
    // A thick red bar across the middle of the first and the third page; only the first is shown.
    const points = Array.from({ length: 12 }, (_, i) => ({ x: 0.1 + i * 0.07, y: 0.7, p: 0.5 }));
    await putStrokes(
      [ids[0], ids[2]].map((pageId) => ({ id: newId("stroke"), pageId, tool: "pen" as const, color: "#E02020", width: 60, points, createdAt: 1 })),
    );
    mountReader(book.id);
    await openSheet("1 / 3");
    await expect.poll(() => document.querySelectorAll(".pm-thumb.has-picture").length).toBe(3);
    const [first, second, third] = [...document.querySelectorAll<HTMLCanvasElement>(".pm-picture")];
    const redIn = (canvas: HTMLCanvasElement) => {
      const data = canvas.getContext("2d")!.getImageData(0, 0, canvas.width, canvas.height).data;
      let red = 0;
      for (let i = 0; i < data.length; i += 4) if (data[i] > 180 && data[i + 1] < 80 && data[i + 3] > 200) red++;
      return red;
    };
    // The bar lies 0.7 page widths down: in the card's picture, at 0.7 × width from the top.
    const row = Math.round(first.width * 0.7);
    const rowData = first.getContext("2d")!.getImageData(0, row, first.width, 1).data;
    expect(rowData[Math.round(first.width / 2) * 4]).toBeGreaterThan(180);
    expect(redIn(first)).toBeGreaterThan(50);
    expect(redIn(second)).toBe(0);
    expect(redIn(third)).toBeGreaterThan(50);
  });

  it("keeps only the cards near the view drawn while a 1,000-page strip scrolls end to end", async () => {
    const { book } = await makeBook(1000, "千页");
    mountReader(book.id);
    await openSheet("1 / 1000");
    const strip = $(".pm-strip")!;
    strip.style.scrollBehavior = "auto";
    let most = 0;
    for (let left = 0; left <= strip.scrollWidth; left += 2200) {
      strip.scrollLeft = left;
      // The cards now in view get their pictures once the strip has seen the scroll.
      const view = strip.getBoundingClientRect();
      await expect
        .poll(() => items().some((it) => inView(it, view) && it.querySelector(".pm-picture")))
        .toBe(true);
      most = Math.max(most, document.querySelectorAll(".pm-picture").length);
    }
    strip.scrollLeft = strip.scrollWidth;
    await expect.poll(() => items()[999].querySelector(".pm-thumb.has-picture")).not.toBeNull();
    // The strip is about 830 px wide with 330 px drawn beyond each edge: at most a couple of dozen cards.
    expect(most).toBeLessThan(30);
    expect(items()[0].querySelector(".pm-picture")).toBeNull();
  });

  it("moves a dragged page to where it is dropped, and the order outlives the reader", async () => {
    const { book, ids } = await makeBook(4);
    mountReader(book.id, 1);
    await openSheet("2 / 4");
    const [a, , c] = items();
    const from = centreOf(a);
    const to = centreOf(c);
    await mouse("mousePressed", from.x, from.y);
    for (let i = 1; i <= 8; i++) await mouse("mouseMoved", from.x + ((to.x + 20 - from.x) * i) / 8, from.y);
    await mouse("mouseReleased", to.x + 20, from.y);
    // Page 1 now stands third; the reader still shows the page it showed, now the first.
    await expect.poll(async () => (await listPages(book.id)).map((p) => p.id)).toEqual([ids[1], ids[2], ids[0], ids[3]]);
    expect($(".rd-page-chip")!.textContent).toBe("1 / 4");
    expect($(".pm")).not.toBeNull();
    await expect.poll(async () => (await getBook(book.id))!.lastPageOrder).toBe(0);

    // Alt+→ on the focused card moves it one place on.
    items()[0].focus();
    await cdp().send("Input.dispatchKeyEvent", { type: "rawKeyDown", key: "ArrowRight", code: "ArrowRight", windowsVirtualKeyCode: 39, modifiers: 1 });
    await cdp().send("Input.dispatchKeyEvent", { type: "keyUp", key: "ArrowRight", code: "ArrowRight", windowsVirtualKeyCode: 39, modifiers: 1 });
    await expect.poll(async () => (await listPages(book.id)).map((p) => p.id)).toEqual([ids[2], ids[1], ids[0], ids[3]]);
    expect(document.activeElement?.getAttribute("data-page-id")).toBe(ids[1]);
    expect($(".rd-page-chip")!.textContent).toBe("2 / 4");

    unmountReader();
    mountReader(book.id, 0);
    await openSheet("1 / 4");
    expect(items().map((i) => i.dataset.pageId)).toEqual([ids[2], ids[1], ids[0], ids[3]]);
  });

  it("exports the current page through the dialog", async () => {
    const { book } = await makeBook(3, "导出测试");
    mountReader(book.id, 2);
    await expect.poll(() => $(".rd-page-chip")?.textContent).toBe("3 / 3");
    const saved: { name: string; bytes: Promise<ArrayBuffer> }[] = [];
    const click = HTMLAnchorElement.prototype.click;
    HTMLAnchorElement.prototype.click = function (this: HTMLAnchorElement) {
      if (this.download) saved.push({ name: this.download, bytes: fetch(this.href).then((r) => r.arrayBuffer()) });
    };
    try {
      $<HTMLButtonElement>(".rd-export")!.click();
      await expect.poll(() => $(".ex")).not.toBeNull();
      expect($(".ex")!.textContent).toContain("全部页面（3 页）");
      [...document.querySelectorAll<HTMLInputElement>(".ex input[type=radio]")][1].click();
      $<HTMLButtonElement>(".ex-start")!.click();
      await expect.poll(() => $(".ex-result")?.textContent, { timeout: 15_000 }).toContain("已导出 1 页：导出测试.pdf");
      expect(saved.map((s) => s.name)).toEqual(["导出测试.pdf"]);
      const head = new TextDecoder().decode((await saved[0].bytes).slice(0, 5));
      expect(head).toBe("%PDF-");
      // Escape closes the dialog and leaves the reader open.
      $<HTMLButtonElement>(".ex-start")!.focus();
      await cdp().send("Input.dispatchKeyEvent", { type: "rawKeyDown", key: "Escape", code: "Escape", windowsVirtualKeyCode: 27 });
      await expect.poll(() => $(".ex")).toBeNull();
      expect($(".rd-page-chip")).not.toBeNull();
    } finally {
      HTMLAnchorElement.prototype.click = click;
    }
  });
});
