import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { freshDataHome, importThroughDialog, launchApp, openLibraryInPage, repoRoot, type AppSession } from "./harness";

const fixture = (name: string) => join(repoRoot, "ui/tests/fixtures", name);

// The stored library, read straight from IndexedDB inside the window.
const readLibrary = `${openLibraryInPage}
  const books = await all("books");
  const pages = await all("pages");
  const assets = await all("assets");
  db.close();
  return {
    books: books.map((b) => ({ title: b.title, pageCount: b.pageCount, cover: (b.coverThumb || "").slice(0, 23) })),
    pages: pages.map((p) => [p.kind, p.width, p.height]).sort(),
    assets: assets.map((a) => [a.name, a.mime, a.size, a.blob.size]).sort(),
  };`;

describe("importing in the real window", () => {
  let app: AppSession | undefined;
  afterEach(async () => {
    await app?.close();
    app = undefined;
  });

  it("imports a PDF and a set of images through the dialog's file inputs", async () => {
    app = await launchApp({ dataHome: freshDataHome() });
    await importThroughDialog(app, fixture("three.pdf"), 3, {
      beforeStart: async () => {
        // WebKitWebDriver snapshots lag the DOM by a frame or more.
        await app!.screenshot("import-dialog-pdf");
      },
    });
    // A finished import opens the new book at its first page; back to the shelf.
    await app.waitFor<string>("return document.querySelector('.rd-page-chip')?.textContent", (t) => /^1( – 2)? \/ 3$/.test(t ?? ""));
    await app.click(".rd-back");
    await app.waitFor<number>("return document.querySelectorAll('.book').length", (n) => n === 1);

    await app.click(".shelf-import");
    await app.waitFor<boolean>("return !!document.querySelector('.imp')", Boolean);
    await app.click(".imp-tab:nth-child(2)");
    await app.waitFor<string>("return document.querySelector('.imp-drop-title')?.textContent", (t) => t === "选择图片，一张就是一页");
    await app.sendFiles(".imp-drop input[type=file]", [fixture("b.png"), fixture("d.jpg")]);
    await app.waitFor<string>("return document.querySelector('.imp-file-name')?.textContent", (t) => t === "已选 2 张图片");
    await app.click(".imp-start");
    await app.waitFor<string>("return document.querySelector('.rd-page-chip')?.textContent", (t) => /^1( – 2)? \/ 2$/.test(t ?? ""));
    await app.click(".rd-back");
    await app.waitFor<number>("return document.querySelectorAll('.book').length", (n) => n === 2);

    const shelf = await app.execute<{ names: string[]; metas: string[]; covers: string[] }>(`
      const cards = [...document.querySelectorAll(".book")];
      return {
        names: cards.map((c) => c.querySelector(".book-name").textContent),
        metas: cards.map((c) => c.querySelector(".book-meta").textContent),
        covers: cards.map((c) => getComputedStyle(c.querySelector(".book-cover")).backgroundColor),
      };`);
    // The newest book comes first; each cover carries its title's colour.
    expect(shelf.names).toEqual(["图片册 2 张", "three"]);
    expect(shelf.metas).toEqual(["2 页 · 50%", "3 页 · 33%"]);
    expect(shelf.covers.every((c) => c.startsWith("rgb("))).toBe(true);
    await app.screenshot("import-shelf");

    const library = await app.executeAsync<{ books: unknown[]; pages: unknown[]; assets: unknown[] }>(readLibrary);
    expect(library.books).toEqual(
      expect.arrayContaining([
        { title: "three", pageCount: 3, cover: "data:image/jpeg;base64," },
        { title: "图片册 2 张", pageCount: 2, cover: "" },
      ]),
    );
    expect(library.pages).toEqual(
      [
        ["image", 40, 30],
        ["image", 64, 48],
        ["pdf", 300, 400],
        ["pdf", 595, 842],
        ["pdf", 612, 792],
      ].sort(),
    );
    expect(library.assets).toHaveLength(3);
    for (const [, , size, blobSize] of library.assets as [string, string, number, number][]) expect(blobSize).toBe(size);
  });
});
