import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startApache, type DavServer } from "../support/davServers";
import { startKeyring, type Keyring } from "../support/keyring";
import { Tablet } from "../support/tablet";
import { freshDataHome, launchApp, openLibraryInPage, type AppSession } from "./harness";

const BACKSPACE = "\uE003";

// One notebook with one page and one stroke, written as the app leaves them.
const seedNotebook = `${openLibraryInPage}
  await new Promise((ok, fail) => {
    const tx = db.transaction(["books", "pages", "strokes"], "readwrite");
    const now = Date.now();
    tx.objectStore("books").put({ id: "book_e2e_sync", title: "窗口里的本子", coverColor: "#2E4057", createdAt: now, updatedAt: now, lastPageOrder: 0, pageCount: 1 });
    tx.objectStore("pages").put({ id: "page_e2e_sync", bookId: "book_e2e_sync", order: 0, kind: "blank", pattern: "ruled", width: 794, height: 1123 });
    tx.objectStore("strokes").put({ id: "stroke_e2e_sync", pageId: "page_e2e_sync", tool: "pen", color: "#1F3A5F", width: 2.5,
      points: [{ x: 0.2, y: 0.3, p: 0.5 }, { x: 0.6, y: 0.5, p: 0.7 }], createdAt: now });
    tx.oncomplete = ok;
    tx.onerror = () => fail(tx.error);
  });
  db.close();
  location.reload();`;

const readMeta = `
  const [key] = args;
  ${openLibraryInPage}
  const value = await new Promise((ok, fail) => {
    const request = db.transaction("meta").objectStore("meta").get(key);
    request.onsuccess = () => ok(request.result ? request.result.value : null);
    request.onerror = () => fail(request.error);
  });
  db.close();
  return value;`;

// WebDriver's screenshot can show a frame painted before the last DOM change.

const text = (selector: string) => `return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`;

describe("the sync dialog in the real window against Apache", () => {
  let server: DavServer;
  let keyring: Keyring;
  let app: AppSession | undefined;

  beforeAll(async () => {
    [server, keyring] = await Promise.all([startApache(), startKeyring()]);
  });

  afterEach(async () => {
    await app?.close();
    app = undefined;
  });

  afterAll(async () => {
    await server?.stop();
    await keyring?.stop();
  });

  async function typeInto(selector: string, value: string, clearFirst = 0) {
    await app!.click(selector);
    if (clearFirst > 0) await app!.pressKeys(...Array.from({ length: clearFirst }, () => BACKSPACE));
    await app!.pressKeys(...value);
  }

  for (const scheme of ["light", "dark"] as const) {
    it(`tests the connection, syncs, shows the summary and the error line (${scheme})`, async () => {
      const folder = `window-${scheme}`;
      await server.mkdir(folder);
      app = await launchApp({
        dataHome: freshDataHome(),
        env: { ...keyring.env, ...(scheme === "dark" ? { GTK_THEME: "Adwaita:dark" } : {}) },
      });
      await app.waitFor<boolean>("return !!document.querySelector('.shelf-empty')", Boolean);
      await app.executeAsync(seedNotebook);
      await app.waitFor<number>("return document.querySelectorAll('.book').length", (n) => n === 1);

      await app.click(".shelf-sync");
      await app.waitFor<string | null>(text(".sy-title"), (t) => t === "NAS 同步");
      expect(await app.execute(text(".sy-last"))).toBe("还没有同步过");
      // Typed as users do: without the scheme and with a trailing slash.
      const address = `${server.origin.replace("http://", "")}/${folder}/`;
      await typeInto(".sy-field input[placeholder]", address);
      await typeInto(".sy-row .sy-field:first-child input", server.user);
      await typeInto("input[type=password]", "wrong");

      await app.click(".sy-actions .btn-ghost");
      // The text a sync gives for the same cause.
      expect(await app.waitFor<string | null>(text(".sy-error"), (t) => !!t)).toBe("NAS 不接受这个账号或密码（401），检查后再试");
      await app.screenshot(`sync-test-failed-${scheme}`);

      await typeInto("input[type=password]", server.password, "wrong".length);
      await app.click(".sy-actions .btn-ghost");
      expect(await app.waitFor<string | null>(text(".sy-note"), (t) => !!t)).toMatch(/^连接正常，\d+ 毫秒$/);
      // The settings are stored just after the note shows.
      let stored: Record<string, unknown> | null = null;
      for (let i = 0; i < 50 && !stored; i++) {
        stored = await app.executeAsync<Record<string, unknown> | null>(readMeta, ["nas.config"]);
        if (!stored) await new Promise((r) => setTimeout(r, 100));
      }
      expect(stored).toMatchObject({ baseUrl: address, user: server.user, insecure: false });
      expect(typeof stored!.passwordProtected).toBe("string");
      expect(JSON.stringify(stored)).not.toContain(server.password);

      const tablet = new Tablet(server, folder);
      const now = Date.now();
      await tablet.writeBook({
        id: "book_from_tablet",
        title: "平板写的",
        color: "#7A3E48",
        createdAt: now,
        updatedAt: now,
        pages: [{ id: "tablet_page", kind: "blank", pattern: "grid", width: 794, height: 1123 }],
      });
      await app.click(".sy-actions .btn-primary");
      expect(await app.waitFor<string | null>(text(".sy-done"), (t) => !!t, 30_000)).toBe("收到 1 本，送出 1 本");
      // The shelf behind the dialog has reloaded.
      await app.waitFor<number>("return document.querySelectorAll('.book').length", (n) => n === 2);
      expect(await app.execute(text(".sy-last"))).toMatch(/^上次同步 \d{4}\/\d{1,2}\/\d{1,2} \d{2}:\d{2}:\d{2}$/);
      await app.screenshot(`sync-done-${scheme}`);
      expect(tablet.bookIds().sort()).toEqual(["book_e2e_sync", "book_from_tablet"]);
      expect(tablet.ink("book_e2e_sync", "page_e2e_sync")!.strokes.map((s) => s.id)).toEqual(["stroke_e2e_sync"]);

      await app.click(".sy-actions .btn-primary");
      expect(await app.waitFor<string | null>(text(".sy-done"), (t) => t === "合并 1 页标注", 30_000)).toBe("合并 1 页标注");

      await typeInto("input[type=password]", "bad", server.password.length);
      await app.click(".sy-actions .btn-primary");
      expect(await app.waitFor<string | null>(text(".sy-error"), (t) => !!t, 30_000)).toBe("NAS 不接受这个账号或密码（401），检查后再试");
      expect(await app.execute("return document.querySelector('.sy-done')")).toBeNull();
      await app.screenshot(`sync-error-${scheme}`);

      await app.click(".sy-close");
      await app.waitFor<boolean>("return !document.querySelector('.sy')", Boolean);
      const names = await app.execute<string[]>("return [...document.querySelectorAll('.book-name')].map((e) => e.textContent)");
      expect(names.sort()).toEqual(["平板写的", "窗口里的本子"].sort());
    });
  }
});
