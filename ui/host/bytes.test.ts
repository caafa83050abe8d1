import { afterEach, describe, expect, it, vi } from "vitest";
import { PART_SIZE, hostByteFetch } from "./bytes";

// The host's answer as the web view hands it over: uneven chunks, then the
// end or a break.
function streamed(bytes: Uint8Array, chunk: number, breakAt: number | null): ReadableStream<Uint8Array> {
  let at = 0;
  return new ReadableStream({
    pull(controller) {
      if (breakAt !== null && at >= breakAt) return controller.error(new TypeError("Load failed"));
      if (at >= bytes.length) return controller.close();
      const step = Math.min(chunk + (at % 7), bytes.length - at);
      controller.enqueue(bytes.slice(at, at + step));
      at += step;
    },
  });
}

function answering(bytes: Uint8Array, options: { chunk: number; breakAt?: number; declared?: number }) {
  const fetch = vi.fn(async (url: string) => {
    if (url.includes("/failure/")) return new Response("网络错误：transfer closed with 5 bytes remaining", { status: 200 });
    const body = streamed(bytes, options.chunk, options.breakAt ?? null);
    return new Response(body, {
      status: 200,
      headers: { "Content-Type": "application/pdf", "Pennark-Length": String(options.declared ?? bytes.length) },
    });
  });
  vi.stubGlobal("fetch", fetch);
}

const request = { method: "GET", url: "https://nas.example/a.pdf", user: "u", password: "p", insecure: false };

describe("a file coming down the byte path", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("is kept whole and in order across the pieces it is gathered in", async () => {
    const bytes = new Uint8Array(2 * PART_SIZE + 12345);
    for (let k = 0; k < bytes.length; k++) bytes[k] = (k * 31 + (k >> 13)) & 255;
    for (const [size, chunk] of [
      [bytes.length, 8192],
      [PART_SIZE, 65536],
      [0, 8192],
    ] as const) {
      answering(bytes.subarray(0, size), { chunk });
      const answer = await hostByteFetch(request);
      expect(answer).toMatchObject({ status: 200, ok: true, length: size });
      expect(answer.body.type).toBe("application/pdf");
      const got = Buffer.from(await answer.body.arrayBuffer());
      expect(got.length).toBe(size);
      expect(got.equals(bytes.subarray(0, size))).toBe(true);
    }
  });

  it("is refused when it breaks off or ends short, never passed on as the file", async () => {
    const bytes = new Uint8Array(2 * PART_SIZE).fill(7);
    answering(bytes, { chunk: 8192, breakAt: PART_SIZE + 8192 });
    await expect(hostByteFetch(request)).rejects.toBe("网络错误：transfer closed with 5 bytes remaining");
    answering(bytes, { chunk: 8192, declared: bytes.length + 1 });
    await expect(hostByteFetch(request)).rejects.toBe(`网络错误：下载不完整，收到 ${bytes.length} 字节，应有 ${bytes.length + 1} 字节`);
  });
});
