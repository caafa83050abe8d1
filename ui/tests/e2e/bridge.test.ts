import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { createServer, type Server } from "node:http";
import { afterEach, describe, expect, it } from "vitest";
import { builtAsset, freshDataHome, isRunning, launchApp, shotsDir, hostProcessName, type AppSession } from "./harness";

// The bridge as the page sees it in the real window: results as the commands
// built them, refusals as texts, and a page whose process dies.
describe("the host bridge in the real window", () => {
  let app: AppSession | undefined;
  let server: Server | undefined;
  afterEach(async () => {
    await app?.close();
    app = undefined;
    await new Promise((r) => (server ? server.close(r) : r(null)));
    server = undefined;
  });

  async function ready(session: AppSession) {
    await session.waitFor<string>("return document.readyState", (s) => s === "complete");
  }

  it("delivers results in the key order the command wrote and refuses what it cannot read", async () => {
    server = createServer((_request, response) => {
      response.writeHead(207, { "Content-Type": "text/plain", "Content-Length": "5" });
      response.end("hello");
    });
    await new Promise<void>((r) => server!.listen(0, "127.0.0.1", r));
    const address = server.address();
    const url = `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}/x`;

    app = await launchApp({ dataHome: freshDataHome() });
    await ready(app);
    const seen = await app.executeAsync<Record<string, unknown>>(
      `const [core, url] = args;
       const { invoke } = await import("./" + core);
       const refusal = (p) => p.then(() => "resolved", (e) => typeof e === "string" ? e : "not a text: " + e);
       const fetched = await invoke("dav_fetch", { req: { method: "GET", url } });
       let deep = [];
       for (let i = 0; i < 30000; i++) deep = [deep];
       const nested = await refusal(invoke("dav_fetch", { req: { method: "GET", url, depth: deep } }));
       let hundred = [];
       for (let i = 0; i < 100; i++) hundred = [hundred];
       const tooDeep = await refusal(invoke("dav_fetch", { req: { method: "GET", url, depth: hundred } }));
       const again = await invoke("dav_fetch", { req: { method: "GET", url, mode: "bytes" } });
       return { keys: Object.keys(fetched), fetched, nested, tooDeep, again };`,
      [builtAsset("core-"), url],
    );
    expect(seen.keys).toEqual(["status", "ok", "text", "b64", "length"]);
    expect(seen.fetched).toEqual({ status: 207, ok: true, text: "hello", b64: null, length: 5 });
    expect(typeof seen.nested).toBe("string");
    expect(seen.nested).not.toBe("resolved");
    expect(seen.tooDeep).toBe("命令参数嵌套太深（最多 64 层）");
    expect(seen.again).toEqual({ status: 207, ok: true, text: null, b64: "aGVsbG8=", length: 5 });
  });

  it("carries messages and replies longer than one piece whole, characters cut at no piece boundary", async () => {
    const bodies = new Map<string, Buffer>();
    // A reply past the host's 16 MiB script pieces, of three-byte characters.
    const big = "书".repeat(6_500_000);
    server = createServer((request, response) => {
      if (request.method === "GET") {
        response.writeHead(200, { "Content-Type": "text/plain; charset=utf-8" });
        response.end(big);
        return;
      }
      const chunks: Buffer[] = [];
      request.on("data", (chunk: Buffer) => chunks.push(chunk));
      request.on("end", () => {
        bodies.set(request.url ?? "", Buffer.concat(chunks));
        response.writeHead(201, { "Content-Length": "0" });
        response.end();
      });
    });
    await new Promise<void>((r) => server!.listen(0, "127.0.0.1", r));
    const address = server.address();
    const base = `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}/`;

    app = await launchApp({ dataHome: freshDataHome() });
    await ready(app);
    // Pairs of UTF-16 units, once at even and once at odd offsets (the rest
    // of the two messages is as long): one of them has a pair across a piece
    // boundary.
    const emoji = "\u{1F600}".repeat(1_500_000);
    const texts = { p0: emoji, p1: "a" + emoji };
    const statuses = await app.executeAsync<number[]>(
      `const [core, base] = args;
       const { invoke } = await import("./" + core);
       const emoji = "\u{1F600}".repeat(1500000);
       const out = [];
       for (const [name, body] of [["p0", emoji], ["p1", "a" + emoji]]) {
         const r = await invoke("dav_fetch", { req: { method: "PUT", url: base + name, body, content_type: "text/plain" } });
         out.push(r.status);
       }
       const back = await invoke("dav_fetch", { req: { method: "GET", url: base + "big" } });
       out.push(back.text === "书".repeat(6500000) ? back.text.length : -1);
       return out;`,
      [builtAsset("core-"), base],
    );
    expect(statuses).toEqual([201, 201, big.length]);
    for (const [name, text] of Object.entries(texts)) {
      const got = bodies.get("/" + name);
      expect(got?.length, name).toBe(Buffer.byteLength(text));
      expect(got?.equals(Buffer.from(text, "utf8")), name).toBe(true);
    }
  });

  it("loads the UI again when the page's process dies, and shows a message the second time", async () => {
    app = await launchApp({ dataHome: freshDataHome() });
    await ready(app);
    // The first process of the session with this name (as /proc shows it, cut to 15 characters).
    const processNamed = (name: string) =>
      app!.processes().find((pid) => {
        try {
          return readFileSync(`/proc/${pid}/comm`, "utf8").trim() === name;
        } catch {
          return false;
        }
      });
    const webProcess = () => processNamed("WebKitWebProces");
    const host = () => processNamed(hostProcessName);

    // WebDriver gives up its session with the page's process, so from here
    // the test watches the processes, the host's log and the screen.
    const shot = (name: string) => execFileSync("import", ["-window", "root", join(shotsDir, name + ".png")]);
    mkdirSync(shotsDir, { recursive: true });
    const hostPid = host();
    const first = webProcess();
    expect(hostPid && first).toBeTruthy();
    process.kill(first!, "SIGKILL");
    const until = async (check: () => boolean, what: string) => {
      const end = Date.now() + 15_000;
      while (!check()) {
        if (Date.now() > end) throw new Error("timed out waiting for " + what + "\n" + app!.output());
        await new Promise((r) => setTimeout(r, 100));
      }
    };
    await until(() => app!.output().includes("loading the UI again"), "the reload");
    await until(() => webProcess() !== undefined && webProcess() !== first, "a new page process");
    await new Promise((r) => setTimeout(r, 2000));
    shot("crash-reloaded");

    const second = webProcess();
    process.kill(second!, "SIGKILL");
    await until(() => app!.output().includes("not reloading"), "the second crash");
    await new Promise((r) => setTimeout(r, 1000));
    expect(isRunning(hostPid!), app.output()).toBe(true);
    shot("crash-message");
    // WebDriver lost the window with its page: the host goes with the test.
    process.kill(hostPid!, "SIGKILL");
  });
});
