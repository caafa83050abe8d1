import { execFileSync, spawnSync } from "node:child_process";
import { afterEach, describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { builtAsset, freshDataHome, hostProcessName, isRunning, launchApp, releaseBinary, type AppSession } from "./harness";

describe("the real window", () => {
  let app: AppSession | undefined;
  afterEach(async () => {
    await app?.close();
    app = undefined;
  });

  it("loads the built-in UI, answers bridge calls and serves the worker", async () => {
    app = await launchApp({ dataHome: freshDataHome() });
    await app.waitFor<string>("return document.readyState", (s) => s === "complete");
    expect(await app.title()).toBe("墨舟 · Pennark");
    await app.waitFor<number>("return document.getElementById('root').childElementCount", (n) => n > 0);

    const look = await app.execute<Record<string, unknown>>(`
      const body = getComputedStyle(document.body);
      return {
        url: location.href,
        width: innerWidth,
        height: innerHeight,
        theme: document.documentElement.dataset.theme,
        host: document.documentElement.dataset.host,
        background: body.backgroundColor,
        sheets: document.styleSheets.length,
        bodyChildren: document.body.children.length,
      };`);
    expect(look).toMatchObject({
      url: "pennark://localhost/",
      width: 1320,
      height: 880,
      theme: "light",
      host: "native",
      background: "rgb(239, 233, 220)",
      sheets: 1,
      bodyChildren: 1,
    });

    const core = builtAsset("core-");
    const worker = builtAsset("pdf.worker-");
    const probe = await app.executeAsync<Record<string, unknown>>(
      `const [core, worker] = args;
       const m = await import("./" + core);
       const refusal = (p) => p.then(() => "resolved", (e) => typeof e === "string" ? e : "not a text: " + e);
       const w = await fetch("./" + worker);
       const index = await fetch("./");
       const route = await fetch("./reader/42");
       return {
         coreType: typeof m.invoke,
         unknown: await refusal(m.invoke("no_such_command", {})),
         badArgs: await refusal(m.invoke("dav_ping", { url: 1 })),
         missing: await refusal(m.invoke("update_install_shell", { url: "https://x/setup.exe" })),
         reset: await refusal(m.invoke("update_reset", {})),
         workerType: w.headers.get("content-type"),
         workerCache: w.headers.get("cache-control"),
         workerStart: (await w.text()).length > 1000,
         indexCache: index.headers.get("cache-control"),
         routeType: route.headers.get("content-type"),
       };`,
      [core, worker],
    );
    expect(probe).toEqual({
      coreType: "function",
      unknown: "未知命令：no_such_command",
      badArgs: "命令 dav_ping 的参数 \"url\" 应为文本",
      missing: "命令 update_install_shell 缺少参数 \"sha256\"",
      reset: "resolved",
      workerType: "text/javascript",
      workerCache: "public, max-age=31536000, immutable",
      workerStart: true,
      indexCache: "no-cache",
      routeType: "text/html",
    });
    // The host is still there after the refusals.
    expect(await app.title()).toBe("墨舟 · Pennark");

    // A file dropped outside a drop zone, or any other way off the app, must
    // not replace the page.
    await app.execute(`window.__stay = 1; location.href = "file:///etc/hostname";`);
    await new Promise((r) => setTimeout(r, 400));
    expect(await app.execute("return [location.href, window.__stay]")).toEqual(["pennark://localhost/", 1]);
    await app.screenshot("window");
  });

  it("opens one native window titled 墨舟 that keeps its minimum size", async () => {
    app = await launchApp({ dataHome: freshDataHome() });
    await app.waitFor<string>("return document.readyState", (s) => s === "complete");
    const tree = execFileSync("xwininfo", ["-root", "-tree"]).toString();
    const windows = tree.split("\n").filter((line) => line.includes('"墨舟"'));
    expect(windows).toHaveLength(1);
    expect(windows[0]).toContain("1320x880");
    await app.setWindowSize(500, 300);
    const size = await app.waitFor<number[]>("return [innerWidth, innerHeight]", ([w]) => w !== 1320);
    expect(size).toEqual([960, 640]);
  });

  it("ends with the start-failure message when no window can be opened", () => {
    const env: NodeJS.ProcessEnv = { ...process.env, XDG_DATA_HOME: freshDataHome() };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const run = spawnSync(releaseBinary, [], { env, timeout: 20_000 });
    expect(run.status).not.toBe(0);
    expect(run.stderr.toString()).toMatch(/^启动失败：.+/);
  });

  it("lets the page finish its writes when the window closes or the session ends, and closes anyway when the page hangs", async () => {
    // The page asks for the close itself, as the window's close button does
    // (WebDriver's own close tears the page down without asking); a logout or
    // shutdown ends the host with SIGTERM.
    const hostOf = (session: AppSession) =>
      session.processes().find((pid) => {
        try {
          return readFileSync(`/proc/${pid}/comm`, "utf8").trim() === hostProcessName;
        } catch {
          return false;
        }
      })!;
    const ways: Record<string, (session: AppSession) => Promise<unknown>> = {
      "the page": (session) => session.execute("setTimeout(() => window.close(), 10);"),
      "the session's end": async (session) => process.kill(hostOf(session), "SIGTERM"),
    };
    const closeBy = async (session: AppSession, way: (session: AppSession) => Promise<unknown>) => {
      const processes = session.processes();
      await way(session);
      const asked = Date.now();
      while (processes.some(isRunning)) {
        if (Date.now() - asked > 15_000) throw new Error("the window did not close");
        await new Promise((r) => setTimeout(r, 50));
      }
      await session.close().catch(() => {});
      return Date.now() - asked;
    };

    const entries = Object.entries(ways);
    for (const [index, [name, way]] of entries.entries()) {
      const home = freshDataHome();
      app = await launchApp({ dataHome: home });
      await app.waitFor<string>("return document.readyState", (s) => s === "complete");
      // A page whose last write lands 400 ms after the close was asked for.
      await app.execute(`
        window.__pennarkBeforeClose = () => new Promise((done) => setTimeout(() => {
          const open = indexedDB.open("close-probe", 1);
          open.onupgradeneeded = () => open.result.createObjectStore("kv");
          open.onsuccess = () => {
            const tx = open.result.transaction("kv", "readwrite");
            tx.objectStore("kv").put("stored on close", "last");
            tx.oncomplete = () => done();
          };
        }, 400));`);
      expect(await closeBy(app, way), name).toBeGreaterThanOrEqual(400);

      app = await launchApp({ dataHome: home });
      await app.waitFor<string>("return document.readyState", (s) => s === "complete");
      const kept = await app.executeAsync<string | undefined>(`
        const db = await new Promise((ok, fail) => {
          const open = indexedDB.open("close-probe");
          open.onsuccess = () => ok(open.result);
          open.onerror = () => fail(open.error);
        });
        if (!db.objectStoreNames.contains("kv")) return undefined;
        return await new Promise((ok) => {
          const get = db.transaction("kv").objectStore("kv").get("last");
          get.onsuccess = () => ok(get.result);
        });`);
      expect(kept, name).toBe("stored on close");
      // The last one's window goes on to the hanging page below.
      if (index < entries.length - 1) await app.close();
    }

    // A page that would take far too long: the host stops waiting after a few seconds.
    await app!.execute("window.__pennarkBeforeClose = () => new Promise((done) => setTimeout(done, 30_000));");
    const waited = await closeBy(app!, ways["the page"]!);
    expect(waited).toBeGreaterThanOrEqual(2500);
    expect(waited).toBeLessThan(10_000);
    app = undefined;
  });

  it("keeps IndexedDB data from one launch to the next", async () => {
    const home = freshDataHome();
    app = await launchApp({ dataHome: home });
    await app.waitFor<string>("return document.readyState", (s) => s === "complete");
    const stamp = `stamp-${Date.now()}`;
    await app.executeAsync(
      `const db = await new Promise((ok, fail) => {
         const open = indexedDB.open("e2e-probe", 1);
         open.onupgradeneeded = () => open.result.createObjectStore("kv");
         open.onsuccess = () => ok(open.result);
         open.onerror = () => fail(open.error);
       });
       await new Promise((ok, fail) => {
         const tx = db.transaction("kv", "readwrite");
         tx.objectStore("kv").put(args[0], "stamp");
         tx.oncomplete = ok;
         tx.onerror = () => fail(tx.error);
       });
       db.close();
       localStorage.setItem("pennark.e2e", args[0]);`,
      [stamp],
    );
    await app.close();

    app = await launchApp({ dataHome: home });
    await app.waitFor<string>("return document.readyState", (s) => s === "complete");
    const back = await app.executeAsync<{ idb: string; local: string | null }>(
      `const db = await new Promise((ok, fail) => {
         const open = indexedDB.open("e2e-probe", 1);
         open.onsuccess = () => ok(open.result);
         open.onerror = () => fail(open.error);
       });
       const idb = await new Promise((ok, fail) => {
         const get = db.transaction("kv").objectStore("kv").get("stamp");
         get.onsuccess = () => ok(get.result);
         get.onerror = () => fail(get.error);
       });
       return { idb, local: localStorage.getItem("pennark.e2e") };`,
    );
    expect(back).toEqual({ idb: stamp, local: stamp });
  });
});
