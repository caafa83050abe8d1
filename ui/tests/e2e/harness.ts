// Drives the real executable through WebKitWebDriver: starts the driver on a
// free loopback port, opens a session whose browser is our host (with
// automation switched on for it), and offers the few WebDriver calls the
// end-to-end tests need.
import { spawn, type ChildProcess } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { basename, dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, "../../..");
// The release program (PENNARK_BIN may name another build's), and the test
// build beside it: only that one lets WebDriver drive the window.
export const releaseBinary = process.env.PENNARK_BIN ?? join(repoRoot, "build/host/pennark");
export const hostBinary = testBuildBeside(releaseBinary);
// The driven host's process name as /proc shows it (cut to 15 characters).
export const hostProcessName = basename(hostBinary).slice(0, 15);

function testBuildBeside(binary: string): string {
  const beside = join(dirname(binary), "pennark-test");
  return basename(binary) === "pennark" && existsSync(beside) ? beside : binary;
}
export const uiDist = join(repoRoot, "build/ui-dist");
export const shotsDir = join(repoRoot, "build/e2e-shots");

// The content-named file of the UI build that starts with `prefix`.
export function builtAsset(prefix: string): string {
  const name = readdirSync(join(uiDist, "assets")).find((f) => f.startsWith(prefix));
  if (!name) throw new Error(`no built asset starting with ${prefix}`);
  return `assets/${name}`;
}

// Page-side prelude for scripts that read the library database: opens
// "pennark" as `db` and gives `all(store)`, every record of a store. The script
// that follows closes `db` when it is done.
export const openLibraryInPage = `
  const db = await new Promise((ok, fail) => {
    const open = indexedDB.open("pennark");
    open.onsuccess = () => ok(open.result);
    open.onerror = () => fail(open.error);
  });
  const all = (store) => new Promise((ok, fail) => {
    const get = db.transaction(store).objectStore(store).getAll();
    get.onsuccess = () => ok(get.result);
    get.onerror = () => fail(get.error);
  });`;

// A one-page PDF whose file also holds one unused stream object of the given
// size (incompressible bytes), stored with its pages straight into the library.
export const seedPdfBook = `
  const [megabytes] = args;
  const size = megabytes * 1024 * 1024;
  const filler = new Uint8Array(size);
  const words = new Uint32Array(filler.buffer, 0, Math.floor(size / 4));
  let x = 2463534242;
  for (let k = 0; k < words.length; k++) { x ^= x << 13; x ^= x >>> 17; x ^= x << 5; words[k] = x >>> 0; }
  const parts = [];
  const offsets = [];
  let length = 0;
  const push = (part) => { parts.push(part); length += typeof part === "string" ? part.length : part.length; };
  const object = (id, body) => { offsets[id] = length; push(id + " 0 obj\\n" + body + "\\nendobj\\n"); };
  push("%PDF-1.4\\n");
  object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  const content = "0 0 1 rg 72 72 144 144 re f\\n";
  object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>");
  object(4, "<< /Length " + content.length + " >>\\nstream\\n" + content + "endstream");
  offsets[5] = length;
  push("5 0 obj\\n<< /Length " + size + " >>\\nstream\\n");
  push(filler);
  push("\\nendstream\\nendobj\\n");
  const xref = length;
  let table = "xref\\n0 6\\n0000000000 65535 f \\n";
  for (let id = 1; id <= 5; id++) table += String(offsets[id]).padStart(10, "0") + " 00000 n \\n";
  push(table + "trailer\\n<< /Size 6 /Root 1 0 R >>\\nstartxref\\n" + xref + "\\n%%EOF\\n");
  const blob = new Blob(parts, { type: "application/pdf" });
  ${openLibraryInPage}
  await new Promise((ok, fail) => {
    const tx = db.transaction(["books", "pages", "assets"], "readwrite");
    const now = Date.now();
    tx.objectStore("assets").put({ id: "asset_bench_pdf", blob, mime: "application/pdf", name: "大文件.pdf", size: blob.size });
    tx.objectStore("books").put({ id: "book_bench_pdf", title: "大文件", coverColor: "#2E4057", createdAt: now, updatedAt: now, lastPageOrder: 0, pageCount: 1 });
    tx.objectStore("pages").put({ id: "page_bench_pdf", bookId: "book_bench_pdf", order: 0, kind: "pdf", assetId: "asset_bench_pdf", pdfPage: 1, width: 612, height: 792 });
    tx.oncomplete = ok;
    tx.onerror = () => fail(tx.error);
  });
  db.close();
  location.reload();
  return blob.size;`;

export function freshDataHome(): string {
  return mkdtempSync(join(tmpdir(), "pennark-e2e-"));
}

export function freePort(): Promise<number> {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      const port = typeof address === "object" && address ? address.port : 0;
      server.close(() => resolvePort(port));
    });
  });
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// WebDriver's codes for the keys that have no character of their own.
export const Keys = {
  ArrowLeft: "\uE012",
  ArrowUp: "\uE013",
  ArrowRight: "\uE014",
  ArrowDown: "\uE015",
  PageUp: "\uE00E",
  PageDown: "\uE00F",
  Escape: "\uE00C",
  Tab: "\uE004",
  Enter: "\uE007",
  Shift: "\uE008",
  Control: "\uE009",
} as const;

/** One step of a mouse gesture; positions are CSS pixels in the viewport. */
export type MouseStep =
  | { type: "move"; x: number; y: number; duration?: number }
  | { type: "down" | "up"; button?: number }
  | { type: "pause"; duration: number };

/** Parent pid of every process, read from /proc. */
function parentsByPid(): Map<number, number> {
  const parents = new Map<number, number>();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      // The command name in brackets may hold spaces; the fields after it do not.
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (fields[0] !== "Z") parents.set(Number(name), Number(fields[1]));
    } catch {
      // Gone while listing.
    }
  }
  return parents;
}

/** Pids below `root` in the process tree, children before grandchildren. */
export function descendantsOf(root: number): number[] {
  const parents = parentsByPid();
  const found: number[] = [];
  let level = [root];
  while (level.length > 0) {
    const next = [...parents].filter(([, parent]) => level.includes(parent)).map(([pid]) => pid);
    found.push(...next);
    level = next;
  }
  return found;
}

/** Whether a process still runs (a zombie counts as ended). */
export function isRunning(pid: number): boolean {
  return parentsByPid().has(pid);
}

// Two frames, then every animation and transition with an end, finished.
const ANIMATIONS_DONE = `
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const ending = document.getAnimations().filter((a) => Number.isFinite(Number(a.effect?.getComputedTiming().endTime)));
  await Promise.all(ending.map((a) => a.finished.catch(() => {})));`;

export interface AppSession {
  readonly id: string;
  execute<T = unknown>(script: string, args?: unknown[]): Promise<T>;
  executeAsync<T = unknown>(body: string, args?: unknown[]): Promise<T>;
  waitFor<T>(script: string, accept: (value: T) => boolean, timeoutMs?: number): Promise<T>;
  title(): Promise<string>;
  screenshot(name: string): Promise<string>;
  // Element helpers take a CSS selector.
  setWindowSize(width: number, height: number): Promise<void>;
  click(selector: string): Promise<void>;
  sendFiles(selector: string, paths: string[]): Promise<void>;
  /** Presses and releases each key in turn (characters, or codes from `Keys`). */
  pressKeys(...keys: string[]): Promise<void>;
  /** Runs a mouse gesture through WebDriver Actions, then releases everything still held. */
  mouse(steps: MouseStep[]): Promise<void>;
  /** Raw WebDriver Actions: the `actions` list of the request. */
  performActions(actions: unknown[]): Promise<void>;
  /** The pids the driver started: the host and the web view's helper processes. */
  processes(): number[];
  /** Ends the WebDriver session (the host's window closes) but keeps the driver running. */
  endSession(): Promise<void>;
  /** Ends the session if it is still open, then stops the driver. */
  close(): Promise<void>;
  readonly output: () => string;
}

export interface LaunchOptions {
  dataHome: string;
  env?: Record<string, string>;
  /** Another build of the host, such as the test build beside it. */
  binary?: string;
  /** The test provokes content security policy refusals; otherwise closing fails on one. */
  policyRefusals?: "expected";
  /** The host's command line (files to open). */
  args?: string[];
}

// A line the web view or the page script logs when the policy stops something.
export const policyRefusal = /Content Security Policy|refused by the content security policy/;

/** The environment the host runs with for `options`, also for a later start of it beside the window. */
export function hostEnv(options: LaunchOptions): NodeJS.ProcessEnv {
  return {
    ...process.env,
    PENNARK_AUTOMATION: "1",
    XDG_DATA_HOME: join(options.dataHome, "data"),
    XDG_CACHE_HOME: join(options.dataHome, "cache"),
    ...options.env,
  };
}

export async function launchApp(options: LaunchOptions): Promise<AppSession> {
  if (!process.env.DISPLAY) throw new Error("the end-to-end tests need a display (./dev test starts Xvfb)");
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  let output = "";
  const driver: ChildProcess = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    env: hostEnv(options),
    stdio: ["ignore", "pipe", "pipe"],
  });
  driver.stdout?.on("data", (d) => (output += d.toString()));
  driver.stderr?.on("data", (d) => (output += d.toString()));

  async function call<T>(method: string, path: string, body?: unknown): Promise<T> {
    const response = await fetch(base + path, {
      method,
      headers: body === undefined ? undefined : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = (await response.json()) as { value: T & { error?: string; message?: string } };
    if (!response.ok) {
      throw new Error(`WebDriver ${method} ${path}: ${json.value?.error} ${json.value?.message}`);
    }
    return json.value;
  }

  for (let i = 0; ; i++) {
    try {
      await call("GET", "/status");
      break;
    } catch {
      if (i > 100) throw new Error("WebKitWebDriver did not start:\n" + output);
      await sleep(100);
    }
  }

  const created = await call<{ sessionId: string }>("POST", "/session", {
    capabilities: {
      alwaysMatch: { "webkitgtk:browserOptions": { binary: options.binary ?? hostBinary, args: options.args ?? [] } },
    },
  });
  const sid = created.sessionId;
  const at = (p: string) => `/session/${sid}${p}`;
  let ended = false;

  async function element(selector: string): Promise<string> {
    const found = await call<Record<string, string>>("POST", at("/element"), { using: "css selector", value: selector });
    return Object.values(found)[0];
  }

  const session: AppSession = {
    id: sid,
    execute: (script, args = []) => call("POST", at("/execute/sync"), { script, args }),
    // `body` runs as an async function; its return value is the result.
    executeAsync: (body, args = []) =>
      call("POST", at("/execute/async"), {
        script: `const done = arguments[arguments.length - 1];
          (async (...args) => { ${body} })(...Array.prototype.slice.call(arguments, 0, -1))
            .then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: e && e.message ? e.message : String(e) }));`,
        args,
      }).then((r) => {
        const result = r as { ok: boolean; v?: unknown; e?: string };
        if (!result.ok) throw new Error(`page script failed: ${result.e}`);
        return result.v as never;
      }),
    async waitFor(script, accept, timeoutMs = 15_000) {
      const end = Date.now() + timeoutMs;
      let last: unknown;
      while (Date.now() < end) {
        try {
          last = await session.execute(script);
          if (accept(last as never)) return last as never;
        } catch (e) {
          last = e;
        }
        await sleep(100);
      }
      const shown = last !== null && typeof last === "object" && !(last instanceof Error) ? JSON.stringify(last) : String(last);
      throw new Error(`timed out waiting for ${script}; last value ${shown}`);
    },
    title: () => call("GET", at("/title")),
    async screenshot(name) {
      // What is shown once the page has stopped moving: a dialog risen, a theme's colours faded in.
      await this.executeAsync(ANIMATIONS_DONE);
      const png = await call<string>("GET", at("/screenshot"));
      mkdirSync(shotsDir, { recursive: true });
      const file = join(shotsDir, `${name}.png`);
      writeFileSync(file, Buffer.from(png, "base64"));
      return file;
    },
    async setWindowSize(width, height) {
      await call("POST", at("/window/rect"), { width, height });
    },
    async click(selector) {
      await call("POST", at(`/element/${await element(selector)}/click`), {});
    },
    async sendFiles(selector, paths) {
      await call("POST", at(`/element/${await element(selector)}/value`), { text: paths.join("\n") });
    },
    async pressKeys(...keys) {
      const actions = keys.flatMap((value) => [
        { type: "keyDown", value },
        { type: "keyUp", value },
      ]);
      await session.performActions([{ type: "key", id: "keyboard", actions }]);
    },
    async mouse(steps) {
      const actions = steps.map((step) => {
        switch (step.type) {
          case "move":
            return {
              type: "pointerMove",
              origin: "viewport",
              x: Math.round(step.x),
              y: Math.round(step.y),
              duration: step.duration ?? 0,
            };
          case "pause":
            return { type: "pause", duration: step.duration };
          default:
            return { type: step.type === "down" ? "pointerDown" : "pointerUp", button: step.button ?? 0 };
        }
      });
      await session.performActions([
        { type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions },
      ]);
    },
    async performActions(actions) {
      try {
        await call("POST", at("/actions"), { actions });
      } catch (failure) {
        // Nothing may stay pressed, but the first failure is the one to report.
        await call("DELETE", at("/actions")).catch(() => undefined);
        throw failure;
      }
      await call("DELETE", at("/actions"));
    },
    processes: () => (driver.pid === undefined ? [] : descendantsOf(driver.pid)),
    async endSession() {
      if (ended) return;
      ended = true;
      try {
        await call("DELETE", at(""));
      } catch (failure) {
        // The host lets the page store its last writes before the window goes,
        // so the driver finds the window still there and says so; it closes
        // on its own right after.
        if (!String(failure).includes("no such window")) throw failure;
      }
    },
    async close() {
      try {
        // A host that is already gone can leave the driver's answer hanging.
        await Promise.race([session.endSession(), sleep(10_000)]);
      } finally {
        driver.kill("SIGTERM");
        await new Promise((r) => (driver.exitCode !== null ? r(null) : driver.once("exit", r)));
      }
      // Every feature the tests use must work within the policy.
      const refused = output.split("\n").filter((line) => policyRefusal.test(line));
      if (refused.length > 0 && options.policyRefusals !== "expected") {
        throw new Error("the content security policy refused:\n" + refused.join("\n"));
      }
    },
    output: () => output,
  };
  return session;
}

/** A home folder of its own with the Downloads folder named `downloadsName` in it, and the env that points the host there. */
export function downloadHome(downloadsName = "Downloads"): { home: string; downloads: string; env: Record<string, string> } {
  const home = mkdtempSync(join(tmpdir(), "pennark-home-"));
  const downloads = join(home, downloadsName);
  return { home, downloads, env: { HOME: home, XDG_CONFIG_HOME: join(home, ".config"), XDG_DOWNLOAD_DIR: downloads } };
}

/**
 * Waits until `folder` holds at least `count` finished downloads: no
 * "*.wkdownload" left and every size unchanged since the last look. Returns
 * the names, sorted.
 */
export async function waitForDownloads(folder: string, count: number, timeoutMs = 20_000): Promise<string[]> {
  const end = Date.now() + timeoutMs;
  let last = "";
  for (;;) {
    const all = existsSync(folder) ? readdirSync(folder).sort() : [];
    const names = all.filter((n) => !n.endsWith(".wkdownload"));
    let sizes = "";
    try {
      sizes = names.map((n) => `${n}:${statSync(join(folder, n)).size}`).join("/");
    } catch {
      // Renamed while looking.
    }
    if (names.length >= count && names.length === all.length && sizes !== "" && sizes === last) return names;
    last = sizes;
    if (Date.now() > end) throw new Error(`no ${count} finished downloads in ${folder}: ${all.join(", ")}`);
    await sleep(150);
  }
}

export interface ImportOptions {
  /** What opens the import dialog (the empty shelf's button by default). */
  opener?: string;
  /** Runs once the dialog has read the file, before the import starts. */
  beforeStart?: () => Promise<void>;
}

/** Imports `file` through the shelf's import dialog and starts it; the caller waits for the reader. */
export async function importThroughDialog(app: AppSession, file: string, pageCount: number, options: ImportOptions = {}): Promise<void> {
  const opener = options.opener ?? ".shelf-empty-import";
  await app.waitFor<boolean>(`return !!document.querySelector(${JSON.stringify(opener)})`, Boolean);
  await app.click(opener);
  // The element lookup does not wait: the dialog's input must be there first.
  await app.waitFor<boolean>("return !!document.querySelector('.imp .imp-drop input[type=file]')", Boolean);
  await app.sendFiles(".imp-drop input[type=file]", [file]);
  await app.waitFor<string>("return document.querySelector('.imp-file-meta')?.textContent", (t) => t?.startsWith(`共 ${pageCount} 页 · `) ?? false);
  await options.beforeStart?.();
  await app.click(".imp-start");
}

export function listFiles(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? listFiles(path) : [path];
  });
}

// An installed update put straight into the UI root, as a committed update leaves it.
export function installBuild(
  dataHome: string,
  code: number,
  change: (path: string, bytes: Buffer) => [string, Buffer] = (path, bytes) => [path, bytes],
): string {
  const root = join(dataHome, "data/com.pennark.desktop/webui");
  mkdirSync(join(root, "blobs"), { recursive: true });
  const files: Record<string, string> = {};
  for (const file of listFiles(uiDist)) {
    const [path, bytes] = change(relative(uiDist, file), readFileSync(file));
    const sha = createHash("sha256").update(bytes).digest("hex");
    writeFileSync(join(root, "blobs", sha), bytes);
    files[path] = sha;
  }
  const record = { code, version: `0.3.3-w${code}`, files, shell: "0.3.3" };
  writeFileSync(join(root, "current.json"), JSON.stringify(record, null, 2));
  return root;
}

