// Web UI updates in the real window: the test build of the host (it trusts
// the fixtures' test key) against a local update server on 127.0.0.1.
import { createHash, sign } from "node:crypto";
import { createServer, type Server } from "node:http";
import { chmodSync, existsSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join, relative } from "node:path";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { freshDataHome, hostBinary, installBuild, launchApp, listFiles, repoRoot, uiDist, type AppSession } from "./harness";

const testHost = process.env.PENNARK_TEST_BIN ?? hostBinary;
const testKey = readFileSync(join(repoRoot, "tests/native/fixtures/update/test-key.pem"), "utf8");
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const sha256 = (bytes: Buffer) => createHash("sha256").update(bytes).digest("hex");

interface UpdateServer {
  url: string;
  requests: string[];
  close(): Promise<void>;
}

function startServer(files: Map<string, Buffer>): Promise<UpdateServer> {
  const requests: string[] = [];
  const server: Server = createServer((request, response) => {
    requests.push(request.url ?? "");
    const body = files.get(request.url ?? "");
    if (!body) {
      response.writeHead(404).end("not found");
      return;
    }
    response.writeHead(200, { "Content-Length": body.length }).end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      const port = typeof address === "object" && address ? address.port : 0;
      resolve({
        url: `http://127.0.0.1:${port}`,
        requests,
        close: () => new Promise((done) => server.close(() => done())),
      });
    });
  });
}

// Build w13: the built-in UI with an index.html that carries a marker.
function publishBuild(): { files: Map<string, Buffer>; changed: string } {
  const files = new Map<string, Buffer>();
  const list: { path: string; sha: string; size: number }[] = [];
  let changed = "";
  for (const file of listFiles(uiDist)) {
    const path = relative(uiDist, file);
    let bytes = readFileSync(file);
    if (path === "index.html") {
      bytes = Buffer.from(bytes.toString("utf8").replace("<head>", '<head><meta name="pennark-build" content="w13">'));
      changed = sha256(bytes);
    }
    const sha = sha256(bytes);
    files.set(`/pennark/pc/blobs/${sha}`, bytes);
    list.push({ path, sha, size: bytes.length });
  }
  const manifest = Buffer.from(
    JSON.stringify({ web: { code: 13, version: "0.3.3-w13", files: list }, publishedAt: "2026-12-01T08:00:00Z" }, null, 2),
  );
  files.set("/pennark/pc/latest.json", manifest);
  files.set("/pennark/pc/latest.json.sig", Buffer.from(sign(null, manifest, testKey).toString("base64") + "\n"));
  return { files, changed };
}

const withMarker = (code: number, text = (html: string) => html) => (path: string, bytes: Buffer): [string, Buffer] => [
  path,
  path === "index.html"
    ? Buffer.from(text(bytes.toString("utf8")).replace("<head>", `<head><meta name="pennark-build" content="w${code}">`))
    : bytes,
];

const marker = "return document.querySelector('meta[name=pennark-build]')?.content ?? 'built-in'";
const noticeText = "return document.querySelector('.up-notice-text')?.textContent ?? ''";
const shelfShown = "return !!document.querySelector('.shelf-update')";

describe("web UI updates in the real window", () => {
  let app: AppSession | undefined;
  let server: UpdateServer | undefined;
  let build: ReturnType<typeof publishBuild>;

  beforeAll(() => {
    if (!existsSync(testHost)) throw new Error(`${testHost} is missing; build the host with its tests`);
    build = publishBuild();
  });

  afterEach(async () => {
    await app?.close();
    app = undefined;
    await server?.close();
    server = undefined;
  });

  it("updates the served UI after a reload, then rolls back to the built-in one", async () => {
    server = await startServer(build.files);
    const manifestUrl = `${server.url}/pennark/pc/latest.json`;
    app = await launchApp({ dataHome: freshDataHome(), binary: testHost, env: { PENNARK_UPDATE_URL: manifestUrl } });
    await app.waitFor<boolean>(shelfShown, Boolean);
    expect(await app.execute<string>(marker)).toBe("built-in");
    // The quiet check lights the dot.
    await app.waitFor<boolean>("return !!document.querySelector('.shelf-update-dot')", Boolean, 10_000);

    await app.click(".shelf-update");
    await app.waitFor<string>("return document.querySelector('.up-card .up-title')?.textContent ?? ''", (t) =>
      t === "增量更新 · 1 个文件有变化",
    );
    await app.screenshot("update-web-light");
    await app.execute("document.documentElement.dataset.theme = 'dark'");
    await app.screenshot("update-web-dark");
    await app.execute("document.documentElement.dataset.theme = 'light'");

    server.requests.length = 0;
    await app.click(".up-act");
    await app.waitFor<string>(marker, (m) => m === "w13", 20_000);
    // One download: every other file of the build is a built-in one.
    expect(server.requests).toEqual([
      "/pennark/pc/latest.json",
      "/pennark/pc/latest.json.sig",
      `/pennark/pc/blobs/${build.changed}`,
    ]);
    await app.waitFor<boolean>(shelfShown, Boolean);

    await app.click(".shelf-update");
    await app.waitFor<string>("return document.querySelector('.up-hint')?.textContent ?? ''", (t) =>
      t === "已经是最新版本，不用更新。",
    );
    expect(await app.execute<string>("return document.querySelector('.up-sub').textContent")).toBe(
      "应用 v0.3.3 · 界面 0.3.3-w13",
    );
    await app.screenshot("update-patched-light");
    await app.execute("document.documentElement.dataset.theme = 'dark'");
    await app.screenshot("update-patched-dark");

    await app.click(".up-link");
    await app.waitFor<string>(marker, (m) => m === "built-in", 15_000);
    await app.waitFor<boolean>(shelfShown, Boolean);
  });

  it("a host killed during an update starts with one whole UI and finishes on the next try", async () => {
    for (const [step, expected] of [
      ["blob:1", "built-in"],
      ["committed:1", "w13"],
    ] as const) {
      server = await startServer(build.files);
      const dataHome = freshDataHome();
      const env = { PENNARK_UPDATE_URL: `${server.url}/pennark/pc/latest.json` };
      app = await launchApp({ dataHome, binary: testHost, env: { ...env, PENNARK_TEST_KILL_AT: step } });
      await app.waitFor<boolean>(shelfShown, Boolean);
      await app.click(".shelf-update");
      await app.waitFor<boolean>("return !!document.querySelector('.up-act')", Boolean);
      await app.click(".up-act");
      const pids = app.processes();
      for (let i = 0; i < 100 && pids.some((pid) => existsSync(`/proc/${pid}`) && isHost(pid)); i++) await sleep(100);
      await app.close();

      app = await launchApp({ dataHome, binary: testHost, env });
      await app.waitFor<boolean>(shelfShown, Boolean);
      expect(await app.execute<string>(marker)).toBe(expected);
      // Every file of that UI loaded: its script runs and its style applies.
      expect(await app.execute<string>("return getComputedStyle(document.body).backgroundColor")).toBe("rgb(239, 233, 220)");
      if (expected === "built-in") {
        await app.click(".shelf-update");
        await app.waitFor<boolean>("return !!document.querySelector('.up-act')", Boolean);
        await app.click(".up-act");
        await app.waitFor<string>(marker, (m) => m === "w13", 20_000);
      }
      await app.close();
      app = undefined;
      await server.close();
      server = undefined;
    }
  });
});

describe("an installed UI that cannot start", () => {
  let app: AppSession | undefined;

  afterEach(async () => {
    await app?.close();
    app = undefined;
  });

  it("gives way to the built-in UI when its script throws at start, says so once and is not used again", async () => {
    const dataHome = freshDataHome();
    // Its own script, content-named as a build names it, throws before anything is shown.
    const script = /^assets\/(index-[^/]*\.js)$/;
    const builtInScript = listFiles(uiDist).map((f) => relative(uiDist, f)).find((p) => script.test(p))!;
    const broken = "assets/index-Broken14.js";
    const root = installBuild(dataHome, 14, (path, bytes) =>
      path === builtInScript
        ? [broken, Buffer.from("throw new Error('broken at start');\n")]
        : withMarker(14, (html) => html.replace(builtInScript, broken))(path, bytes),
    );
    app = await launchApp({ dataHome, binary: testHost, env: { PENNARK_TEST_READY_MS: "3000" } });
    await app.waitFor<boolean>(shelfShown, Boolean, 30_000);
    expect(await app.execute<string>(marker)).toBe("built-in");
    await app.waitFor<string>(noticeText, (t) => t.includes("0.3.3-w14 没能正常打开"));
    await app.screenshot("update-start-fallback");
    await app.click(".up-notice-close");
    expect(await app.execute<boolean>("return !!document.querySelector('.up-notice')")).toBe(false);
    expect(JSON.parse(readFileSync(join(root, "history.json"), "utf8")).badCode).toBe(14);
    await app.close();

    // The next start goes straight to the built-in UI, without a word.
    app = await launchApp({ dataHome, binary: testHost });
    await app.waitFor<boolean>(shelfShown, Boolean);
    expect(await app.execute<string>(marker)).toBe("built-in");
    expect(await app.executeAsync<{ notice: unknown }>("return await __PENNARK_HOST__.invoke('ui_ready', {})")).toEqual({
      notice: null,
    });
  });

  it("starts with the built-in UI and says so when the files were cut short after the commit", async () => {
    const server = await startServer(publishBuild().files);
    const dataHome = freshDataHome();
    const env = { PENNARK_UPDATE_URL: `${server.url}/pennark/pc/latest.json` };
    try {
      app = await launchApp({ dataHome, binary: testHost, env });
      await app.waitFor<boolean>(shelfShown, Boolean);
      await app.click(".shelf-update");
      await app.waitFor<boolean>("return !!document.querySelector('.up-act')", Boolean);
      await app.click(".up-act");
      await app.waitFor<string>(marker, (m) => m === "w13", 20_000);
      await app.close();

      // What a power cut can leave of content that had not reached the disk.
      const blobs = join(dataHome, "data/com.pennark.desktop/webui/blobs");
      for (const name of readdirSync(blobs)) {
        const path = join(blobs, name);
        writeFileSync(path, readFileSync(path).subarray(0, 10));
      }
      app = await launchApp({ dataHome, binary: testHost, env });
      await app.waitFor<boolean>(shelfShown, Boolean);
      expect(await app.execute<string>(marker)).toBe("built-in");
      await app.waitFor<string>(noticeText, (t) => t.startsWith("界面更新的文件损坏了"));
      expect(await app.execute<string>("return getComputedStyle(document.body).backgroundColor")).toBe("rgb(239, 233, 220)");
    } finally {
      await server.close();
    }
  });

  it("pennark --builtin-ui shows the built-in UI for one run", async () => {
    const dataHome = freshDataHome();
    installBuild(dataHome, 15, withMarker(15));
    app = await launchApp({ dataHome, binary: testHost, args: ["--builtin-ui"] });
    await app.waitFor<boolean>(shelfShown, Boolean);
    expect(await app.execute<string>(marker)).toBe("built-in");
    await app.close();
    app = await launchApp({ dataHome, binary: testHost });
    await app.waitFor<boolean>(shelfShown, Boolean);
    expect(await app.execute<string>(marker)).toBe("w15");
  });
});

// Signed manifest offering a newer installer: a script that records its
// arguments next to itself.
function publishInstaller(serverUrl: string): Map<string, Buffer> {
  const installer = Buffer.from('#!/bin/sh\nprintf \'%s\\n\' "$@" > "$(dirname "$0")/args.txt"\n');
  const manifest = Buffer.from(
    JSON.stringify({
      web: null,
      shell: {
        version: "0.4.0",
        url: `${serverUrl}/download/Pennark-setup.exe`,
        size: installer.length,
        sha256: sha256(installer).toUpperCase(),
        notes: "",
        force: false,
      },
    }),
  );
  return new Map([
    ["/download/Pennark-setup.exe", installer],
    ["/pennark/pc/latest.json", manifest],
    ["/pennark/pc/latest.json.sig", Buffer.from(sign(null, manifest, testKey).toString("base64"))],
  ]);
}

describe("installer updates in the real window", () => {
  it("saves and verifies the installer, starts it with its arguments and ends the host with code 0", async () => {
    const files = new Map<string, Buffer>();
    const server = await startServer(files);
    let app: AppSession | undefined;
    try {
      for (const [path, bytes] of publishInstaller(server.url)) files.set(path, bytes);
      const dataHome = freshDataHome();
      // The driver starts this wrapper, which notes how the host ended.
      const wrapper = join(dataHome, "host.sh");
      const exitFile = join(dataHome, "exit-code");
      writeFileSync(wrapper, `#!/bin/sh\n"${testHost}" "$@"\necho $? > "${exitFile}"\n`);
      chmodSync(wrapper, 0o755);
      app = await launchApp({
        dataHome,
        binary: wrapper,
        env: { PENNARK_UPDATE_URL: `${server.url}/pennark/pc/latest.json` },
      });
      await app.waitFor<boolean>(shelfShown, Boolean);
      await app.click(".shelf-update");
      await app.waitFor<string>("return document.querySelector('.up-card .up-title')?.textContent ?? ''", (t) =>
        t === "应用本体可升级到 v0.4.0",
      );
      await app.screenshot("update-shell-real-light");
      await app.click(".up-act");

      for (let i = 0; i < 100 && !existsSync(exitFile); i++) await sleep(100);
      expect(readFileSync(exitFile, "utf8").trim()).toBe("0");
      const folder = join(dataHome, "cache/com.pennark.desktop/update");
      expect(readFileSync(join(folder, "Pennark-setup.exe"))).toEqual(files.get("/download/Pennark-setup.exe"));
      for (let i = 0; i < 50 && !existsSync(join(folder, "args.txt")); i++) await sleep(100);
      expect(readFileSync(join(folder, "args.txt"), "utf8")).toBe("/S\n/UPDATE\n/R\n");
      expect(server.requests).toContain("/download/Pennark-setup.exe");
    } finally {
      await app?.close();
      await server.close();
    }
  });
});

function isHost(pid: number): boolean {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("pennark-test");
  } catch {
    return false;
  }
}
