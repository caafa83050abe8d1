import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cdp, page, userEvent } from "vitest/browser";
import { createRoot, type Root } from "react-dom/client";
import { flushSync } from "react-dom";
import { App, LONG_PRESS_MS, QUIET_UPDATE_DELAY_MS, Shelf, type AppWiring, type ShelfProps } from "../../shelf";
import { coverColorFor, listBooks, listTombstones, openLibraryDb, putBook, putPages, type Book } from "../../store";
import "../../shelf/theme.css";
import { centreOf, toScreen } from "./input";
import { animationsDone, frameUntil } from "./settle";

async function clearLibrary() {
  const db = await openLibraryDb();
  const stores = ["books", "pages", "assets", "strokes", "meta", "tombstones"] as const;
  const tx = db.transaction([...stores], "readwrite");
  await Promise.all([...stores.map((s) => tx.objectStore(s).clear()), tx.done]);
}

const HOUR = 3_600_000;
const NOW = Date.now();

function book(id: string, title: string, fields: Partial<Book> = {}): Book {
  return { id, title, coverColor: coverColorFor(title), createdAt: NOW - 48 * HOUR, updatedAt: NOW - 48 * HOUR, lastPageOrder: 0, pageCount: 0, ...fields };
}

// Read most recently first: "三百页" (updated 1 h ago), "十页" (read 2 h ago), "空本子" (3 h ago).
const seeded = [
  book("b-ten", "十页 ABC 笔记", { pageCount: 10, lastReadAt: NOW - 2 * HOUR }),
  book("b-300", "三百页的大部头", { pageCount: 300, updatedAt: NOW - 1 * HOUR }),
  book("b-zero", "空本子", { pageCount: 0, updatedAt: NOW - 3 * HOUR }),
];

async function seed(books: Book[] = seeded) {
  for (const b of books) await putBook(b);
}

async function mouse(type: "mouseMoved" | "mousePressed" | "mouseReleased", at: { x: number; y: number }) {
  const p = toScreen(at.x, at.y);
  await cdp().send("Input.dispatchMouseEvent", {
    type,
    x: p.x,
    y: p.y,
    pointerType: "mouse",
    button: type === "mouseMoved" ? "none" : "left",
    buttons: type === "mouseReleased" ? 0 : 1,
    clickCount: type === "mouseMoved" ? 0 : 1,
  });
}

// Held until the long press has shown its confirmation, then lifted.
async function touchHold(at: { x: number; y: number }) {
  await cdp().send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [toScreen(at.x, at.y)] });
  await confirmShown();
  await cdp().send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
}

const confirmShown = () => expect.poll(() => document.querySelector(".shelf-confirm")).not.toBeNull();

const cards = () => [...document.querySelectorAll<HTMLElement>(".book")];
const cardOf = (id: string) => document.querySelector<HTMLElement>(`.book[data-book-id="${id}"]`)!;
const text = (selector: string) => document.querySelector(selector)?.textContent ?? null;

async function emulateScheme(value: "light" | "dark") {
  await cdp().send("Emulation.setEmulatedMedia", { features: [{ name: "prefers-color-scheme", value }] });
}

describe("shelf in a real browser", () => {
  let root: Root;
  let host: HTMLDivElement;
  const onOpenBook = vi.fn<ShelfProps["onOpenBook"]>();

  beforeEach(async () => {
    await clearLibrary();
    onOpenBook.mockReset();
    host = document.createElement("div");
    host.style.height = "100vh";
    document.body.append(host);
    root = createRoot(host);
  });

  afterEach(async () => {
    await mouse("mouseMoved", { x: 1, y: 1 });
    root.unmount();
    host.remove();
    await emulateScheme("light");
  });

  function showShelf(props: Partial<ShelfProps> = {}) {
    flushSync(() => root.render(<Shelf onOpenBook={onOpenBook} {...props} />));
  }

  it("shows the seeded books in reading order with their meta texts", async () => {
    await seed();
    showShelf();
    await expect.poll(() => cards().length).toBe(3);
    expect(cards().map((c) => c.dataset.bookId)).toEqual((await listBooks()).map((b) => b.id));
    expect(cards().map((c) => c.dataset.bookId)).toEqual(["b-300", "b-ten", "b-zero"]);
    expect(cards().map((c) => c.querySelector(".book-meta")!.textContent)).toEqual([
      "300 页 · 未开始",
      "10 页 · 10%",
      "0 页 · 未开始",
    ]);
    expect(cards()[0].querySelector(".book-name")!.textContent).toBe("三百页的大部头");
    expect(getComputedStyle(cards()[0].querySelector(".book-cover-title")!).writingMode).toBe("vertical-rl");
    expect(text(".shelf-count")).toBe("共 3 本");
    expect(document.querySelector(".shelf-empty")).toBeNull();
    // No dialog is wired, so none of their buttons is offered.
    expect(document.querySelector(".shelf-import, .shelf-update, .shelf-foot-link, [aria-label='NAS 同步']")).toBeNull();
  });

  it("shows the empty state only once the list has been read", async () => {
    showShelf({ dialogs: { ImportDialog: () => <div className="fake-import" /> } });
    expect(document.querySelector(".shelf-empty")).toBeNull();
    await expect.poll(() => document.querySelector(".shelf-empty")).not.toBeNull();
    expect(text(".shelf-empty-title")).toBe("书架还是空的");
    expect(text(".shelf-count")).toBe("");
    await userEvent.click(page.getByRole("button", { name: "导入第一本" }));
    expect(document.querySelector(".fake-import")).not.toBeNull();
  });

  it("filters case-insensitively and reports no result with the query as typed", async () => {
    await seed();
    showShelf();
    await expect.poll(() => cards().length).toBe(3);
    const field = page.getByPlaceholder("搜索书名");

    await userEvent.fill(field, "abc");
    expect(cards().map((c) => c.dataset.bookId)).toEqual(["b-ten"]);

    await userEvent.fill(field, "   ");
    expect(cards()).toHaveLength(3);
    expect(document.querySelector(".shelf-search-clear")).not.toBeNull();

    await userEvent.fill(field, "  无此书 ");
    expect(cards()).toHaveLength(0);
    expect(text(".shelf-noresult")).toBe("没有找到「  无此书 」");
    expect(text(".shelf-count")).toBe("共 3 本");

    await userEvent.click(page.getByRole("button", { name: "清空" }));
    expect((document.querySelector(".shelf-search input") as HTMLInputElement).value).toBe("");
    expect(document.querySelector(".shelf-search-clear")).toBeNull();
    expect(cards()).toHaveLength(3);
  });

  it("opens a book on a short press and asks before deleting on a 600 ms press", async () => {
    await seed();
    await putPages([{ id: "p1", bookId: "b-ten", order: 0, kind: "blank", pattern: "ruled", width: 794, height: 1123 }]);
    showShelf();
    await expect.poll(() => cards().length).toBe(3);

    const ten = centreOf(cardOf("b-ten"));
    await mouse("mousePressed", ten);
    await mouse("mouseReleased", ten);
    await expect.poll(() => onOpenBook.mock.calls.length).toBe(1);
    expect(onOpenBook).toHaveBeenCalledWith("b-ten", 0);
    expect(document.querySelector(".shelf-confirm")).toBeNull();

    // Moving off the card while pressed cancels the long press: its time passes on a stepped clock.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      await mouse("mousePressed", ten);
      await mouse("mouseMoved", { x: 1, y: 1 });
      vi.advanceTimersByTime(LONG_PRESS_MS + 100);
      await mouse("mouseReleased", { x: 1, y: 1 });
      await animationsDone();
      expect(document.querySelector(".shelf-confirm")).toBeNull();
    } finally {
      vi.useRealTimers();
    }

    await mouse("mousePressed", ten);
    await confirmShown();
    expect(text(".shelf-confirm-title")).toBe("删除《十页 ABC 笔记》？");
    await mouse("mouseReleased", ten);
    await animationsDone();
    expect(onOpenBook).toHaveBeenCalledTimes(1);

    await userEvent.click(page.getByRole("button", { name: "取消" }));
    expect(document.querySelector(".shelf-confirm")).toBeNull();
    expect(cards()).toHaveLength(3);

    await mouse("mousePressed", ten);
    await confirmShown();
    await mouse("mouseReleased", ten);
    await userEvent.click(page.getByRole("button", { name: "删除", exact: true }));
    await expect.poll(() => cards().map((c) => c.dataset.bookId)).toEqual(["b-300", "b-zero"]);
    expect(document.querySelector(".shelf-confirm")).toBeNull();
    expect((await listTombstones()).map((t) => t.id).sort()).toEqual(["tomb_b_b-ten", "tomb_p_p1"]);
    expect(text(".shelf-count")).toBe("共 2 本");
  });

  it("closes the delete confirmation by keyboard without deleting", async () => {
    await seed();
    showShelf();
    await expect.poll(() => cards().length).toBe(3);
    const ten = centreOf(cardOf("b-ten"));
    await mouse("mousePressed", ten);
    await confirmShown();
    await mouse("mouseReleased", ten);
    // The focus moves off the card behind, so Enter cannot open the book under the box.
    expect(document.activeElement?.textContent).toBe("取消");
    await userEvent.keyboard("{Enter}");
    expect(document.querySelector(".shelf-confirm")).toBeNull();

    await mouse("mousePressed", ten);
    await confirmShown();
    await mouse("mouseReleased", ten);
    expect(document.querySelector(".shelf-confirm")).not.toBeNull();
    await userEvent.keyboard("{Escape}");
    expect(document.querySelector(".shelf-confirm")).toBeNull();
    expect(cards()).toHaveLength(3);
    expect(await listTombstones()).toEqual([]);
    expect(onOpenBook).not.toHaveBeenCalled();
  });

  it("asks before deleting on a right-click and on Delete, and renames the book from there or on F2", async () => {
    await seed();
    showShelf();
    await expect.poll(() => cards().length).toBe(3);
    const at = toScreen(centreOf(cardOf("b-ten")).x, centreOf(cardOf("b-ten")).y);
    for (const type of ["mousePressed", "mouseReleased"] as const) {
      await cdp().send("Input.dispatchMouseEvent", { type, x: at.x, y: at.y, button: "right", buttons: type === "mousePressed" ? 2 : 0, clickCount: 1 });
    }
    await expect.poll(() => text(".shelf-confirm-title")).toBe("删除《十页 ABC 笔记》？");
    await userEvent.keyboard("{Escape}");
    await expect.poll(() => document.querySelector(".shelf-confirm")).toBeNull();
    expect(document.activeElement).toBe(cardOf("b-ten"));

    await userEvent.keyboard("{Delete}");
    await expect.poll(() => text(".shelf-confirm-title")).toBe("删除《十页 ABC 笔记》？");
    await userEvent.click(page.getByRole("button", { name: "改书名" }));
    await expect.poll(() => document.activeElement?.getAttribute("aria-label")).toBe("书名");
    await userEvent.keyboard("  山海经 {Space} 笔记 {Enter}");
    await expect.poll(() => text('.book[data-book-id="b-ten"] .book-name')).toBe("山海经 笔记");
    expect((await listBooks()).find((b) => b.id === "b-ten")!.title).toBe("山海经 笔记");

    cardOf("b-zero").focus();
    await userEvent.keyboard("{F2}");
    await expect.poll(() => document.activeElement?.getAttribute("aria-label")).toBe("书名");
    await userEvent.keyboard("{Control>}a{/Control}{Backspace}");
    expect(page.getByRole("button", { name: "保存" }).element()).toHaveProperty("disabled", true);
    await userEvent.keyboard("{Escape}");
    expect((await listBooks()).find((b) => b.id === "b-zero")!.title).toBe("空本子");
    expect(await listTombstones()).toEqual([]);
    expect(onOpenBook).not.toHaveBeenCalled();
  });

  it("opens a book from the keyboard after a long press on it was dismissed", async () => {
    await seed();
    showShelf();
    await expect.poll(() => cards().length).toBe(3);
    // A touch long press: its release may bring no click that could clear the long-press guard.
    await touchHold(centreOf(cardOf("b-ten")));
    await expect.poll(() => document.querySelector(".shelf-confirm")).not.toBeNull();
    await userEvent.keyboard("{Escape}");
    expect(document.querySelector(".shelf-confirm")).toBeNull();
    cardOf("b-ten").focus();
    await userEvent.keyboard("{Enter}");
    await expect.poll(() => onOpenBook.mock.calls.length).toBe(1);
    expect(onOpenBook).toHaveBeenCalledWith("b-ten", 0);
  });

  it("keeps the confirmation open when a touch long press ends on its buttons or the scrim", async () => {
    // Enough books that some card lies under wherever the confirmation's buttons appear.
    const many = Array.from({ length: 40 }, (_, i) => book(`m${String(i).padStart(2, "0")}`, `书 ${i}`, { pageCount: 1 }));
    await seed(many);
    showShelf();
    await expect.poll(() => cards().length).toBe(40);

    await mouse("mousePressed", centreOf(cards()[0]));
    await confirmShown();
    await mouse("mouseReleased", centreOf(cards()[0]));
    const deleteAt = centreOf(page.getByRole("button", { name: "删除", exact: true }).element());
    const places = {
      删除: deleteAt,
      取消: centreOf(page.getByRole("button", { name: "取消" }).element()),
      scrim: centreOf(cards()[0]),
    };
    expect(document.elementFromPoint(places.scrim.x, places.scrim.y)?.classList).toContain("scrim");
    await userEvent.keyboard("{Escape}");
    expect(document.querySelector(".shelf-confirm")).toBeNull();

    for (const [label, at] of Object.entries(places)) {
      const under = document.elementFromPoint(at.x, at.y)?.closest<HTMLElement>(".book");
      expect(under, `a card under ${label}`).toBeTruthy();
      // The finger lifts after the box has appeared under it: the tap that
      // follows must neither delete the book nor close the box.
      await touchHold(at);
      await animationsDone();
      expect(await listTombstones()).toEqual([]);
      expect(text(".shelf-confirm-title")).toBe(`删除《${under!.querySelector(".book-name")!.textContent}》？`);
      expect(cards()).toHaveLength(40);
      // A deliberate tap on the button still works.
      await userEvent.click(page.getByRole("button", { name: "取消" }));
      expect(document.querySelector(".shelf-confirm")).toBeNull();
    }
    expect(onOpenBook).not.toHaveBeenCalled();

    // A tap begun on "删除" once the box is up deletes the book.
    const victim = document.elementFromPoint(deleteAt.x, deleteAt.y)!.closest<HTMLElement>(".book")!.dataset.bookId;
    await touchHold(deleteAt);
    await expect.poll(() => document.querySelector(".shelf-confirm")).not.toBeNull();
    await touchHold(deleteAt);
    await expect.poll(() => cards().length).toBe(39);
    expect((await listTombstones("book")).map((t) => t.targetId)).toEqual([victim]);
  });

  it("reloads after a dialog reports a change, and opens an imported book at its first page", async () => {
    await seed();
    let restored = () => {};
    let imported = (_id: string) => {};
    showShelf({
      dialogs: {
        BackupDialog: ({ onRestored }) => {
          restored = onRestored;
          return <div className="fake-backup" />;
        },
        ImportDialog: ({ onDone }) => {
          imported = onDone;
          return <div className="fake-import" />;
        },
      },
    });
    await expect.poll(() => cards().length).toBe(3);
    await userEvent.click(page.getByRole("button", { name: "备份与还原" }));
    await putBook(book("b-new", "新还原的书", { updatedAt: NOW }));
    restored();
    await expect.poll(() => cards()[0]?.dataset.bookId).toBe("b-new");
    expect(document.querySelector(".fake-backup")).not.toBeNull();

    await userEvent.click(page.getByRole("button", { name: "＋ 导入" }));
    imported("b-imported");
    expect(onOpenBook).toHaveBeenCalledWith("b-imported", 0);
    await expect.poll(() => document.querySelector(".fake-import")).toBeNull();
  });

  it("lights the update dot after the quiet check, only inside the native host", async () => {
    // The shelf's own clock: only its timers are faked, the page and the database run as ever.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const check = vi.fn(async () => true);
    const dialogs = { UpdateDialog: ({ onClose }: { onClose: () => void }) => <button onClick={onClose}>关掉更新</button> };
    // Waited for frame by frame: a poll would move the faked clock on.
    const shown = () => frameUntil(() => document.querySelector(".shelf-empty") !== null);
    const w = window as unknown as Record<string, unknown>;
    try {
      showShelf({ dialogs, quietUpdateCheck: check });
      await shown();
      vi.advanceTimersByTime(QUIET_UPDATE_DELAY_MS + 200);
      expect(check).not.toHaveBeenCalled();
      root.unmount();

      w.__PENNARK_HOST__ = {};
      // Left before the check is due: no check at all.
      root = createRoot(host);
      showShelf({ dialogs, quietUpdateCheck: check });
      await shown();
      vi.advanceTimersByTime(1000);
      root.unmount();
      vi.advanceTimersByTime(QUIET_UPDATE_DELAY_MS);
      expect(check).not.toHaveBeenCalled();

      root = createRoot(host);
      showShelf({ dialogs, quietUpdateCheck: check });
      await shown();
      vi.advanceTimersByTime(QUIET_UPDATE_DELAY_MS - 1);
      expect(check).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1);
      expect(check).toHaveBeenCalledTimes(1);
      vi.useRealTimers();
      await expect.poll(() => document.querySelector(".shelf-update-dot")).not.toBeNull();
      await userEvent.click(page.getByRole("button", { name: "软件更新" }));
      await userEvent.click(page.getByRole("button", { name: "关掉更新" }));
      expect(document.querySelector(".shelf-update-dot")).toBeNull();
    } finally {
      vi.useRealTimers();
      delete w.__PENNARK_HOST__;
    }
  });


  it("has the system theme in place in the task that first shows the shelf", async () => {
    await emulateScheme("dark");
    delete document.documentElement.dataset.theme;
    let themeWhenShown: string | undefined | null = null;
    // Runs right after the task that inserted the shelf, before any paint could show it.
    const observer = new MutationObserver(() => {
      if (themeWhenShown === null && host.querySelector(".shelf")) themeWhenShown = document.documentElement.dataset.theme;
    });
    observer.observe(host, { childList: true, subtree: true });
    try {
      // A plain render, scheduled like the real mount, not forced through flushSync.
      root.render(<App />);
      await expect.poll(() => host.querySelector(".shelf")).not.toBeNull();
    } finally {
      observer.disconnect();
    }
    expect(themeWhenShown).toBe("dark");
  });

  it("switches to the reader and back, and applies the dark theme", async () => {
    await seed();
    await emulateScheme("dark");
    const wiring: AppWiring = {
      renderReader: ({ bookId, pageOrder, onLeave }) => (
        <button className="fake-reader" onClick={onLeave}>
          {bookId}@{pageOrder}
        </button>
      ),
    };
    flushSync(() => root.render(<App wiring={wiring} />));
    await expect.poll(() => document.documentElement.dataset.theme).toBe("dark");
    expect(getComputedStyle(document.querySelector(".shelf")!).backgroundColor).toBe("rgb(27, 25, 22)");
    await expect.poll(() => cards().length).toBe(3);
    await emulateScheme("light");
    await expect.poll(() => getComputedStyle(document.querySelector(".shelf")!).backgroundColor).toBe("rgb(247, 243, 234)");

    await userEvent.click(cardOf("b-ten"));
    expect(text(".fake-reader")).toBe("b-ten@0");
    expect(document.querySelector(".shelf")).toBeNull();
    await userEvent.click(page.getByRole("button", { name: "b-ten@0" }));
    await expect.poll(() => cards().length).toBe(3);
  });
});
