// Peak resident memory of the host process while the page uploads a 100 MB
// body_b64 through dav_fetch in the real window, as a multiple of the
// message. The peak is reset just before the call (clear_refs), so start-up
// does not count. Run with `./dev bench`; PENNARK_BIN picks the executable.
import { writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { describe, it } from "vitest";
import { builtAsset, freshDataHome, launchApp, hostProcessName } from "../ui/tests/e2e/harness";
import { comm, statusKb } from "./processMemory";

describe("bridge upload memory", () => {
  it("prints the host's peak for a 100 MB body_b64", async () => {
    let received = 0;
    const server = createServer((request, response) => {
      request.on("data", (chunk: Buffer) => (received += chunk.length));
      request.on("end", () => {
        response.writeHead(201, { "Content-Length": "0" });
        response.end();
      });
    });
    await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
    const address = server.address();
    const url = `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}/big.bin`;
    const app = await launchApp({ dataHome: freshDataHome() });
    try {
      await app.waitFor<string>("return document.readyState", (s) => s === "complete");
      const host = app.processes().find((pid) => comm(pid) === hostProcessName)!;
      // The body is made in the page first, so only the call is measured.
      await app.executeAsync(`
        const bytes = new Uint8Array(75 * 1024 * 1024);
        for (let i = 0; i < bytes.length; i += 65536) crypto.getRandomValues(bytes.subarray(i, i + 65536));
        let text = "";
        for (let i = 0; i < bytes.length; i += 3 * 65536) text += btoa(String.fromCharCode(...bytes.subarray(i, i + 3 * 65536)));
        window.__body = text;`);
      const idleKb = statusKb(host, "VmRSS");
      writeFileSync(`/proc/${host}/clear_refs`, "5");
      const answer = await app.executeAsync<{ status: number; size: number }>(
        `const { invoke } = await import("./" + args[0]);
         const r = await invoke("dav_fetch", { req: { method: "PUT", url: args[1], body_b64: window.__body } });
         return { status: r.status, size: window.__body.length };`,
        [builtAsset("core-"), url],
      );
      const peakKb = statusKb(host, "VmHWM");
      const messageMb = answer.size / 2 ** 20;
      const peakMb = (peakKb - idleKb) / 1024;
      console.log(
        `host upload of ${messageMb.toFixed(0)} MB body_b64 (status ${answer.status}, ${received} bytes arrived): ` +
          `peak ${peakMb.toFixed(0)} MB above the idle host = ${(peakMb / messageMb).toFixed(2)} x the message`,
      );
    } finally {
      await app.close();
      server.close();
    }
  });
});
