import { readFileSync, statSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startApache, type DavServer } from "../support/davServers";
import { freshDataHome, launchApp, type AppSession } from "./harness";

// One request through the host's byte path, from the page, as the WebDAV
// client makes it; the answer's status, headers that matter and body size.
const byteFetch = `
  const [method, url, user, password, size, extra] = args;
  const enc = encodeURIComponent;
  const transfer = "t" + Math.random().toString(36).slice(2);
  const headers = { "Pennark-Method": enc(method), "Pennark-Url": enc(url), "Pennark-User": enc(user),
    "Pennark-Password": enc(password), "Pennark-Insecure": "0", "Pennark-Transfer": transfer, ...(extra ?? {}) };
  let body;
  if (size !== null) {
    const bytes = new Uint8Array(size);
    for (let k = 0; k < size; k += 4096) bytes[k] = (k / 4096) & 255;
    body = new Blob([bytes]);
    headers["Pennark-Length"] ??= String(size);
    headers["Pennark-Body"] = "parts";
  }
  const answer = fetch("/_host/dav", { method: "POST", headers });
  if (body) {
    for (let offset = 0; offset < body.size; offset += 8 << 20) {
      const part = await fetch("/_host/dav/part/" + transfer, { method: "POST", headers: { "Pennark-Transfer": transfer },
        body: await body.slice(offset, offset + (8 << 20)).arrayBuffer() });
      if (!part.ok) break;
    }
  }
  const response = await answer;
  const blob = await response.blob();
  const head = new Uint8Array(await blob.slice(0, 8192).arrayBuffer());
  return { status: response.status, failure: response.headers.get("Pennark-Failure"), type: response.headers.get("Content-Type"),
    length: response.headers.get("Pennark-Length"), size: blob.size, second: head[4096] ?? null,
    text: response.headers.get("Pennark-Failure") ? await blob.text() : null };`;

describe("the byte path of the real host", () => {
  let server: DavServer;
  let app: AppSession;

  beforeAll(async () => {
    server = await startApache();
    await server.mkdir("bytes");
    app = await launchApp({ dataHome: freshDataHome() });
    await app.waitFor<boolean>("return !!document.querySelector('.shelf-empty')", Boolean);
  }, 60_000);

  afterAll(async () => {
    await app?.close();
    await server?.stop();
  });

  it("puts a file on the NAS and reads it back whole, with the NAS's status", async () => {
    const url = `${server.origin}/bytes/a%20b.pdf`;
    const size = 24 * 1024 * 1024 + 5;
    const put = await app.executeAsync<{ status: number }>(byteFetch, ["PUT", url, server.user, server.password, size, { "Pennark-Content-Type": "application%2Fpdf" }]);
    expect(put.status).toBe(201);
    expect(statSync(`${server.root}/bytes/a b.pdf`).size).toBe(size);
    expect(readFileSync(`${server.root}/bytes/a b.pdf`)[4096]).toBe(1);

    const got = await app.executeAsync(byteFetch, ["GET", url, server.user, server.password, null]);
    expect(got).toMatchObject({ status: 200, failure: null, length: String(size), size, second: 1 });

    const missing = await app.executeAsync(byteFetch, ["GET", `${server.origin}/bytes/none.bin`, server.user, server.password, null]);
    expect(missing).toMatchObject({ status: 404, failure: null });
    const refused = await app.executeAsync(byteFetch, ["GET", url, server.user, "wrong", null]);
    expect(refused).toMatchObject({ status: 401, failure: null });
  }, 120_000);

  it("answers what cannot be sent with the host's own text", async () => {
    const cases: [unknown[], string][] = [
      [["GE T", `${server.origin}/bytes/x`, "", "", null], "不支持的请求方法：GE T"],
      [["GET", "ftp://127.0.0.1/x", "", "", null], "网络错误：invalid URL: unsupported scheme \"ftp\""],
      [["PUT", `${server.origin}/bytes/x`, "", "", 8, { "Pennark-Length": "99999999999" }], "上传内容太大：超过了 2 GiB 的上限"],
      [["GET", "http://127.0.0.1:1/x", "", "", null], "连不上这个地址"],
    ];
    for (const [args, text] of cases) {
      const answer = await app.executeAsync<{ failure: string | null; text: string | null }>(byteFetch, args);
      expect(answer.failure, text).toBe("1");
      expect(answer.text).toContain(text);
    }
  }, 60_000);
});
