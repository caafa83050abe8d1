import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cdp, page, userEvent } from "vitest/browser";
import { createRoot, type Root } from "react-dom/client";
import { flushSync } from "react-dom";
import { ReaderScreen } from "../../reader";
import { defaultPageSize, getBook, listPages, newId, openLibraryDb, putBook, putPages, type Book } from "../../store";
import { newBook } from "../../import";
import { fixtureFile } from "./fixtures";
import "../../shelf/theme.css";
import { clickAt as click, toScreen } from "./input";
import { animationsDone } from "./settle";

async function clearLibrary() {
  const db = await openLibraryDb();
  const stores = ["books", "pages", "assets", "strokes", "meta", "tombstones"] as const;
  const tx = db.transaction([...stores], "readwrite");
  await Promise.all([...stores.map((s) => tx.objectStore(s).clear()), tx.done]);
}

async function makeBook(pageCount: number): Promise<Book> {
  const book = newBook("页面管理测试", pageCount);
  await putBook(book);
  await putPages(
    Array.from({ length: pageCount }, (_, order) => ({
      id: newId("page"),
      bookId: book.id,
      order,
      kind: "blank" as const,
      pattern: "ruled",
      ...defaultPageSize,
    })),
  );
  return book;
}

let root: Root | null = null;
let host: HTMLDivElement | null = null;

async function openSheet(bookId: string, pageOrder: number, chip: string) {
  host = document.createElement("div");
  host.style.cssText = "position: fixed; inset: 0;";
  document.body.append(host);
  root = createRoot(host);
  flushSync(() => root!.render(<ReaderScreen bookId={bookId} pageOrder={pageOrder} onLeave={() => {}} />));
  await expect.poll(() => $(".rd-page-chip")?.textContent).toBe(chip);
  $<HTMLButtonElement>(".rd-pages")!.click();
  await sheetUp();
}

// The sheet slides up over 0.26 s; clicks aim at where things come to rest.
async function sheetUp() {
  await expect.poll(() => $(".pm")).not.toBeNull();
  await animationsDone();
}

const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector);
const button = (cls: string) => $<HTMLButtonElement>(`.pm .${cls}`)!;


async function choose(files: File[]) {
  const input = $<HTMLInputElement>(".pm input[type=file]")!;
  const list = new DataTransfer();
  for (const f of files) list.items.add(f);
  input.files = list.files;
  input.dispatchEvent(new Event("change", { bubbles: true }));
  return input;
}

describe("page manager", () => {
  beforeEach(async () => {
    await clearLibrary();
    localStorage.clear();
    await page.viewport(700, 900);
  });
  afterEach(() => {
    root?.unmount();
    host?.remove();
  });

  it("lists the pages, names the current one, and offers the file kinds the importers take", async () => {
    const book = await makeBook(3);
    await openSheet(book.id, 1, "2 / 3");
    expect($(".pm")!.getAttribute("aria-label")).toBe("页面管理");
    expect($(".pm-head")!.textContent).toContain("共 3 页 · 当前第 2 页");
    const items = [...document.querySelectorAll(".pm-item")];
    expect(items.map((i) => i.textContent)).toEqual(["第 1 页", "第 2 页", "第 3 页"]);
    expect(items.map((i) => i.classList.contains("is-on"))).toEqual([false, true, false]);
    expect($(".pm-thumb.kind-blank")).not.toBeNull();
    const input = $<HTMLInputElement>(".pm input[type=file]")!;
    expect(input.multiple).toBe(true);
    expect(input.accept).toBe(".pdf,application/pdf,image/*");
    expect(button("pm-append").textContent).toBe("续加内容");
  });

  it("jumps to a clicked page and closes; the scrim and ✕ close without change", async () => {
    const book = await makeBook(6);
    await openSheet(book.id, 0, "1 / 6");
    await click(document.querySelectorAll(".pm-item")[4]!);
    await expect.poll(() => $(".rd-page-chip")?.textContent).toBe("5 / 6");
    expect($(".pm")).toBeNull();
    await expect.poll(async () => (await getBook(book.id))!.lastPageOrder).toBe(4);

    $<HTMLButtonElement>(".rd-pages")!.click();
    await sheetUp();
    await click($("[aria-label=关闭]")!);
    await expect.poll(() => $(".pm")).toBeNull();

    $<HTMLButtonElement>(".rd-pages")!.click();
    await sheetUp();
    const scrim = $(".pm-scrim")!;
    const p = toScreen(scrim.getBoundingClientRect().width / 2, 30);
    for (const type of ["mousePressed", "mouseReleased"] as const) {
      await cdp().send("Input.dispatchMouseEvent", { type, x: p.x, y: p.y, button: "left", buttons: type === "mousePressed" ? 1 : 0, clickCount: 1 });
    }
    await expect.poll(() => $(".pm")).toBeNull();
    expect($(".rd-page-chip")!.textContent).toBe("5 / 6");
  });

  it("allows deleting on a two-page book once", async () => {
    const book = await makeBook(2);
    await openSheet(book.id, 0, "1 / 2");
    expect(button("pm-del").disabled).toBe(false);
    button("pm-del").click();
    await expect.poll(() => $(".rd-page-chip")?.textContent).toBe("1 / 1");
    $<HTMLButtonElement>(".rd-pages")!.click();
    await expect.poll(() => $(".pm")).not.toBeNull();
    expect(button("pm-del").disabled).toBe(true);
    await expect.poll(async () => (await listPages(book.id)).length).toBe(1);
  });

  it("closes on Escape without leaving the book, and a vertical wheel scrolls the strip sideways", async () => {
    const book = await makeBook(30);
    const onLeave = vi.fn();
    host = document.createElement("div");
    host.style.cssText = "position: fixed; inset: 0;";
    document.body.append(host);
    root = createRoot(host);
    flushSync(() => root!.render(<ReaderScreen bookId={book.id} pageOrder={0} onLeave={onLeave} />));
    await expect.poll(() => $(".rd-page-chip")?.textContent).toBe("1 / 30");
    $<HTMLButtonElement>(".rd-pages")!.click();
    await sheetUp();
    const strip = $(".pm-strip")!;
    const before = strip.scrollLeft;
    const at = toScreen(strip.getBoundingClientRect().left + 200, strip.getBoundingClientRect().top + 40);
    await cdp().send("Input.dispatchMouseEvent", { type: "mouseWheel", x: at.x, y: at.y, deltaX: 0, deltaY: 300 });
    await expect.poll(() => strip.scrollLeft).toBeGreaterThan(before);

    await userEvent.keyboard("{Escape}");
    await expect.poll(() => $(".pm")).toBeNull();
    expect(onLeave).not.toHaveBeenCalled();
    expect($(".rd-page-chip")?.textContent).toBe("1 / 30");
  });

  it("offers to undo a deletion, and the notice's 撤销 brings the page back", async () => {
    const book = await makeBook(3);
    const ids = (await listPages(book.id)).map((p) => p.id);
    await openSheet(book.id, 1, "2 / 3");
    button("pm-del").click();
    await expect.poll(() => $(".rd-busy")?.textContent).toBe("已删除第 2 页·撤销");
    await click($(".rd-undo")!);
    await expect.poll(() => $(".rd-page-chip")?.textContent).toBe("2 / 3");
    expect($(".rd-undo")).toBeNull();
    await expect.poll(async () => (await listPages(book.id)).map((p) => p.id)).toEqual(ids);
  });

  it("disables adding and appending while an append runs, but not deleting", async () => {
    const book = await makeBook(2);
    await openSheet(book.id, 0, "1 / 2");
    await choose([await fixtureFile("three.pdf")]);
    // The state is set before the importer's first await returns.
    await expect.poll(() => button("pm-append").textContent).toBe("续加中…");
    expect(button("pm-append").disabled).toBe(true);
    expect(button("pm-add").disabled).toBe(true);
    expect(button("pm-del").disabled).toBe(false);
    expect($(".rd-busy")!.getAttribute("role")).toBe("status");
    await expect.poll(() => $(".rd-busy")?.textContent, { timeout: 10_000 }).toBe("已续加 3 页");
    expect(button("pm-append").textContent).toBe("续加内容");
    expect(button("pm-add").disabled).toBe(false);
  });

  it("starts a second append when the same file is chosen again", async () => {
    const book = await makeBook(1);
    await openSheet(book.id, 0, "1 / 1");
    const png = await fixtureFile("b.png");
    const input = await choose([png]);
    expect(input.value).toBe("");
    await expect.poll(() => $(".rd-page-chip")?.textContent).toBe("2 / 2");
    await expect.poll(() => button("pm-append").disabled).toBe(false);
    await choose([png]);
    await expect.poll(() => $(".rd-page-chip")?.textContent).toBe("3 / 3");
    await expect.poll(async () => (await getBook(book.id))!.pageCount).toBe(3);
    const pages = await listPages(book.id);
    expect(pages.map((p) => p.kind)).toEqual(["blank", "image", "image"]);
  });

  it("centres the current item of a long book and names it in the hint", async () => {
    const book = await makeBook(40);
    await openSheet(book.id, 11, "12 / 40");
    expect($(".pm-hint")!.textContent).toBe("续加内容插在第 12 页之后 · 删除当前页会一并移除该页手写标注");
    const strip = $(".pm-strip")!;
    const item = document.querySelectorAll(".pm-item")[11]!;
    await expect
      .poll(() => {
        const s = strip.getBoundingClientRect();
        const r = item.getBoundingClientRect();
        return Math.abs(r.left + r.width / 2 - (s.left + s.width / 2));
      })
      .toBeLessThan(2);
    expect(item.classList.contains("is-on")).toBe(true);
  });

  it("warns before a second PDF goes into the book, and appends only on the user's word", async () => {
    const book = await makeBook(1);
    await openSheet(book.id, 0, "1 / 1");
    const pdf = await fixtureFile("three.pdf");
    await choose([pdf, pdf]);
    await expect.poll(() => $(".pm-warn")?.textContent).toContain("就不能再同步到 NAS 了");
    expect($(".rd-busy")).toBeNull();
    await page.screenshot({ path: "../../../.vitest-attachments/pm-second-pdf.png" });
    $<HTMLButtonElement>(".pm-warn-cancel")!.click();
    await expect.poll(() => $(".pm-warn")).toBeNull();
    expect((await getBook(book.id))!.pageCount).toBe(1);

    // One PDF into a book of blank pages goes in at once; a second one waits.
    await choose([pdf]);
    await expect.poll(async () => (await getBook(book.id))!.pageCount, { timeout: 10_000 }).toBe(4);
    await expect.poll(() => button("pm-append").disabled).toBe(false);
    expect($(".pm-warn")).toBeNull();
    await choose([pdf]);
    await expect.poll(() => $(".pm-warn")).not.toBeNull();
    $<HTMLButtonElement>(".pm-warn-go")!.click();
    await expect.poll(async () => (await getBook(book.id))!.pageCount, { timeout: 10_000 }).toBe(7);
  });

  it("does nothing when the chooser gives no files", async () => {
    const book = await makeBook(2);
    await openSheet(book.id, 0, "1 / 2");
    const spy = vi.spyOn(console, "error");
    await choose([]);
    expect(button("pm-append").textContent).toBe("续加内容");
    expect($(".rd-busy")).toBeNull();
    expect(spy).not.toHaveBeenCalled();
    spy.mockRestore();
  });
});
