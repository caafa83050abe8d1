import { afterEach, describe, expect, it } from "vitest";
import { freshDataHome, launchApp, type AppSession } from "./harness";


const titles = ["红楼梦", "资治通鉴 · 卷一", "线性代数讲义", "Notes on Ink", "宋词三百首", "实验记录本"];

// Books written straight into the library database, as an import would leave them.
const seedBooks = `
  const [titles, palette] = args;
  const db = await new Promise((ok, fail) => {
    const open = indexedDB.open("pennark");
    open.onsuccess = () => ok(open.result);
    open.onerror = () => fail(open.error);
  });
  await new Promise((ok, fail) => {
    const tx = db.transaction("books", "readwrite");
    const now = Date.now();
    titles.forEach((title, i) => tx.objectStore("books").put({
      id: "book_seed_" + i, title, coverColor: palette[i % palette.length],
      createdAt: now - i * 1000, updatedAt: now - i * 1000,
      lastPageOrder: [0, 0, 2, 0, 3, 5][i], pageCount: [10, 300, 48, 0, 120, 20][i],
    }));
    tx.oncomplete = ok;
    tx.onerror = () => fail(tx.error);
  });
  db.close();
  location.reload();`;

async function shelfWithBooks(app: AppSession): Promise<void> {
  await app.waitFor<boolean>("return !!document.querySelector('.shelf-empty')", Boolean);
  await app.executeAsync(seedBooks, [titles, ["#3E5C4B", "#8C4A3C", "#2E4057", "#6B5B3E", "#4A3B4F", "#7A3E48"]]);
  await app.waitFor<number>("return document.querySelectorAll('.book').length", (n) => n === titles.length);
}

describe("the shelf in the real window", () => {
  let app: AppSession | undefined;
  afterEach(async () => {
    await app?.close();
    app = undefined;
  });

  it("shows seeded books with their meta lines in the light theme", async () => {
    app = await launchApp({ dataHome: freshDataHome() });
    await shelfWithBooks(app);
    const shelf = await app.execute<{ theme: string; names: string[]; metas: string[]; count: string }>(`
      return {
        theme: document.documentElement.dataset.theme,
        names: [...document.querySelectorAll(".book-name")].map((e) => e.textContent),
        metas: [...document.querySelectorAll(".book-meta")].map((e) => e.textContent),
        count: document.querySelector(".shelf-head")?.textContent ?? "",
      };`);
    expect(shelf.theme).toBe("light");
    expect(shelf.names).toEqual(titles);
    expect(shelf.metas).toEqual(["10 页 · 10%", "300 页 · 未开始", "48 页 · 6%", "0 页 · 未开始", "120 页 · 3%", "20 页 · 30%"]);
    expect(shelf.count).toContain("共 6 本");
    await app.screenshot("shelf-light");
  });

  it("follows a dark desktop theme", async () => {
    app = await launchApp({ dataHome: freshDataHome(), env: { GTK_THEME: "Adwaita:dark" } });
    await shelfWithBooks(app);
    expect(await app.execute("return document.documentElement.dataset.theme")).toBe("dark");
    expect(await app.execute("return getComputedStyle(document.body).backgroundColor")).toBe("rgb(19, 17, 16)");
    await app.screenshot("shelf-dark");
  });
});
