import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { page, userEvent } from "vitest/browser";
import { createRoot, type Root } from "react-dom/client";
import { flushSync } from "react-dom";
import { App, type AppWiring } from "../../shelf";
import { ReaderScreen } from "../../reader";
import { defaultPageSize, getBook, newId, openLibraryDb, putBook, putPages } from "../../store";
import { newBook } from "../../import";
import "../../shelf/theme.css";

async function clearLibrary() {
  const db = await openLibraryDb();
  const stores = ["books", "pages", "assets", "strokes", "meta", "tombstones"] as const;
  const tx = db.transaction([...stores], "readwrite");
  await Promise.all([...stores.map((s) => tx.objectStore(s).clear()), tx.done]);
}

const wiring: AppWiring = { renderReader: (props) => <ReaderScreen {...props} /> };
const chip = () => document.querySelector(".rd-page-chip")?.textContent ?? null;

describe("reader opened from the shelf", () => {
  let root: Root;
  let host: HTMLDivElement;

  beforeEach(async () => {
    await clearLibrary();
    localStorage.clear();
    await page.viewport(700, 900);
    host = document.createElement("div");
    host.style.cssText = "position: fixed; inset: 0;";
    document.body.append(host);
    root = createRoot(host);
  });
  afterEach(() => {
    root.unmount();
    host.remove();
  });

  it("follows files opened from outside only once the start's restore check and first listing are done", async () => {
    let listed!: (books: never[]) => void;
    const firstListing = new Promise<never[]>((resolve) => (listed = resolve));
    let followed = 0;
    const following: AppWiring = {
      ...wiring,
      followOpenedFiles: () => {
        followed += 1;
        return () => {};
      },
    };
    flushSync(() => root.render(<App wiring={following} firstListing={firstListing} />));
    await expect.poll(() => document.querySelector(".shelf")).not.toBeNull();
    expect(followed).toBe(0);
    listed([]);
    await expect.poll(() => followed).toBe(1);
  });

  it("opens a book where it was left, and the shelf reopens it where the reader left it", async () => {
    const book = { ...newBook("半读之书", 5), lastPageOrder: 3 };
    await putBook(book);
    await putPages(
      Array.from({ length: 5 }, (_, order) => ({ id: newId("page"), bookId: book.id, order, kind: "blank" as const, pattern: "ruled", ...defaultPageSize })),
    );
    flushSync(() => root.render(<App wiring={wiring} />));
    await expect.poll(() => document.querySelector(".book")).not.toBeNull();
    await userEvent.click(document.querySelector(".book")!);
    await expect.poll(chip).toBe("4 / 5");
    expect(document.querySelector(".rd-title")!.textContent).toBe("半读之书");

    await userEvent.keyboard("{ArrowRight}");
    await expect.poll(chip).toBe("5 / 5");
    await userEvent.click(page.getByRole("button", { name: "返回书架" }));
    await expect.poll(() => document.querySelector(".book-meta")?.textContent).toBe("5 页 · 100%");
    expect((await getBook(book.id))!.lastPageOrder).toBe(4);

    await userEvent.click(document.querySelector(".book")!);
    await expect.poll(chip).toBe("5 / 5");
    await userEvent.keyboard("{Escape}");
    await expect.poll(() => document.querySelector(".shelf")).not.toBeNull();
  });
});
