// What the page may do in the real window: the content security policy on
// every app response, the host reached from the top frame only, and a
// release program that no environment variable opens to a debugger.
import { execFileSync, spawn } from "node:child_process";
import { connect } from "node:net";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { builtAsset, freePort, freshDataHome, launchApp, policyRefusal, releaseBinary, type AppSession } from "./harness";

const policy =
  "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self' blob:; connect-src 'self'; " +
  "img-src 'self' blob: data:; style-src 'self'; font-src 'self' data:; frame-src 'none'; " +
  "object-src 'none'; base-uri 'none'; form-action 'none'";

function answers(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1");
    socket.once("connect", () => (socket.destroy(), resolve(true)));
    socket.once("error", () => resolve(false));
  });
}

// The visible top-level windows of a process.
function windowsOf(pid: number): string[] {
  try {
    return execFileSync("xdotool", ["search", "--all", "--onlyvisible", "--pid", String(pid), "--name", ""])
      .toString()
      .split("\n")
      .filter(Boolean);
  } catch {
    return []; // xdotool answers 1 when it finds none
  }
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

describe("the page's limits in the real window", () => {
  let app: AppSession | undefined;
  afterEach(async () => {
    await app?.close();
    app = undefined;
  });

  it("sends the policy with every response, runs nothing it forbids and logs each refusal", async () => {
    app = await launchApp({ dataHome: freshDataHome(), policyRefusals: "expected" });
    await app.waitFor<string>("return document.readyState", (s) => s === "complete");
    const seen = await app.executeAsync<Record<string, unknown>>(
      `const [script] = args;
       const policies = new Set();
       for (const path of ["/", "/" + script, "/icon.svg", "/no-such-file"]) {
         const response = await fetch(path);
         policies.add(response.headers.get("Content-Security-Policy"));
       }
       let evaluated = "ran";
       try { eval("1"); } catch (error) { evaluated = error.name; }
       window.__inlineRan = false;
       const inline = document.createElement("script");
       inline.textContent = "window.__inlineRan = true";
       document.body.append(inline);
       let offOrigin = "fetched";
       try { await fetch("http://127.0.0.1:9/"); } catch (error) { offOrigin = error.name; }
       return { policies: [...policies], evaluated, inline: window.__inlineRan, offOrigin };`,
      [builtAsset("core-")],
    );
    expect(seen).toEqual({ policies: [policy], evaluated: "EvalError", inline: false, offOrigin: "TypeError" });
    const logged = () => app!.output().split("\n").filter((line) => policyRefusal.test(line)).join("\n");
    await app.waitFor<boolean>("return true", () => /script-src/.test(logged()) && /connect-src/.test(logged()));
  });

  it("answers the top frame only: a subframe finds no channel to the host and cannot load the app", async () => {
    app = await launchApp({ dataHome: freshDataHome(), policyRefusals: "expected" });
    await app.waitFor<string>("return document.readyState", (s) => s === "complete");
    const seen = await app.executeAsync<Record<string, unknown>>(
      `const [core] = args;
       const { invoke } = await import("./" + core);
       const blank = document.createElement("iframe");
       document.body.append(blank);
       const inner = blank.contentWindow;
       const app = document.createElement("iframe");
       const loaded = new Promise((r) => { app.onload = r; app.onerror = r; });
       app.src = "/";
       document.body.append(app);
       await loaded;
       let appLoaded;
       try { appLoaded = !!app.contentDocument?.getElementById("root"); } catch { appLoaded = false; }
       const state = await invoke("update_state");
       return {
         subframeHandler: typeof inner.webkit?.messageHandlers?.pennark,
         subframeBridge: typeof inner.__PENNARK_HOST__,
         pageHandler: typeof window.webkit?.messageHandlers?.pennark,
         appLoaded, bridgeWorks: typeof state === "object",
       };`,
      [builtAsset("core-")],
    );
    expect(seen).toEqual({
      subframeHandler: "undefined",
      subframeBridge: "undefined",
      pageHandler: "undefined",
      appLoaded: false,
      bridgeWorks: true,
    });
  });

  it("leaves the release program closed to automation, inspectors and the browser menu", async () => {
    const [httpInspector, inspector] = [await freePort(), await freePort()];
    const home = freshDataHome();
    const child = spawn(releaseBinary, [], {
      env: {
        ...process.env,
        PENNARK_AUTOMATION: "1",
        PENNARK_CONSOLE: "1",
        WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${httpInspector}`,
        WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
        XDG_DATA_HOME: join(home, "data"),
        XDG_CACHE_HOME: join(home, "cache"),
      },
      stdio: ["ignore", "pipe", "pipe"],
      detached: true,
    });
    let output = "";
    let shown!: () => void;
    let late!: (failure: Error) => void;
    const shelfShown = new Promise<void>((resolve, reject) => ((shown = resolve), (late = reject)));
    const collect = (d: Buffer) => {
      output += d;
      if (output.includes("pennark: shelf shown")) shown();
    };
    child.stdout!.on("data", collect);
    child.stderr!.on("data", collect);
    try {
      const timer = setTimeout(() => late(new Error("no shelf shown:\n" + output)), 20_000);
      await shelfShown.finally(() => clearTimeout(timer));
      expect(await answers(httpInspector)).toBe(false);
      expect(await answers(inspector)).toBe(false);

      const [window] = windowsOf(child.pid!);
      expect(window).toBeDefined();
      const before = windowsOf(child.pid!).length;
      execFileSync("xdotool", ["mousemove", "--window", window!, "400", "400", "click", "3"]);
      // A menu opens within a frame or two when there is one; none may come.
      for (let i = 0; i < 20; i++) {
        expect(windowsOf(child.pid!)).toHaveLength(before);
        await sleep(100);
      }
      expect(output).not.toMatch(policyRefusal);
    } finally {
      try {
        process.kill(-child.pid!, "SIGKILL");
      } catch {
        // Already gone.
      }
    }
  });
});
