import net from "node:net";
import { statSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startApache, type DavServer } from "../support/davServers";
import { startKeyring, type Keyring } from "../support/keyring";
import { freshDataHome, launchApp, openLibraryInPage, seedPdfBook, type AppSession } from "./harness";

const MEGABYTES = 48;
const TRIP_BYTES = 12 * 1024 * 1024;

// The NAS's address as the app sees it: a relay in front of Apache that can
// stop the moment a transfer has carried so many bytes one way, and then
// kill Apache while the transfer is still open.
interface Relay {
  port: number;
  tripAfter(direction: "up" | "down", bytes: number, action: () => Promise<void>): Promise<void>;
  close(): Promise<void>;
}

async function startRelay(target: () => number): Promise<Relay> {
  const sockets = new Set<net.Socket>();
  let trip: { direction: "up" | "down"; bytes: number; seen: number; action: () => Promise<void>; done: () => void } | null = null;
  const count = (direction: "up" | "down", chunk: Buffer, from: net.Socket, to: net.Socket) => {
    if (!trip || trip.direction !== direction) return to.write(chunk);
    trip.seen += chunk.length;
    if (trip.seen < trip.bytes) return to.write(chunk);
    const { action, done } = trip;
    trip = null;
    // Nothing more passes: the NAS is gone in the middle of the transfer.
    for (const socket of sockets) socket.pause();
    void action().then(() => {
      for (const socket of sockets) socket.destroy();
      done();
    });
    from.pause();
  };
  const server = net.createServer((client) => {
    const upstream = net.connect(target(), "127.0.0.1");
    sockets.add(client).add(upstream);
    client.on("data", (chunk) => count("up", chunk, client, upstream));
    upstream.on("data", (chunk) => count("down", chunk, upstream, client));
    const end = () => {
      client.destroy();
      upstream.destroy();
      sockets.delete(client);
      sockets.delete(upstream);
    };
    client.on("error", end).on("close", end);
    upstream.on("error", end).on("close", end);
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  return {
    port: (server.address() as net.AddressInfo).port,
    tripAfter(direction, bytes, action) {
      return new Promise((done) => (trip = { direction, bytes, seen: 0, action, done }));
    },
    close: () => new Promise((ok) => {
      for (const socket of sockets) socket.destroy();
      server.close(() => ok());
    }),
  };
}

const text = (selector: string) => `return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`;

const localFiles = `${openLibraryInPage}
  const [books, assets] = [await all("books"), await all("assets")];
  db.close();
  return { books: books.map((b) => b.id), assets: assets.map((a) => ({ id: a.id, size: a.blob.size })) };`;

describe("the NAS dies in the middle of a streamed transfer", () => {
  let server: DavServer;
  let keyring: Keyring;
  let relay: Relay;
  const apps: AppSession[] = [];

  beforeAll(async () => {
    [server, keyring] = await Promise.all([startApache(), startKeyring()]);
    await server.mkdir("killed");
    relay = await startRelay(() => Number(new URL(server.origin).port));
  }, 60_000);

  afterAll(async () => {
    for (const app of apps) await app.close();
    await relay?.close();
    await server?.stop();
    await keyring?.stop();
  });

  async function openSync(app: AppSession) {
    await app.click(".shelf-sync");
    await app.waitFor<string | null>(text(".sy-title"), (t) => t === "NAS 同步");
    await app.click(".sy-field input[placeholder]");
    await app.pressKeys(...`http://127.0.0.1:${relay.port}/killed`);
    await app.click(".sy-row .sy-field:first-child input");
    await app.pressKeys(...server.user);
    await app.click("input[type=password]");
    await app.pressKeys(...server.password);
  }

  async function syncOnce(app: AppSession): Promise<{ done: string | null; error: string | null }> {
    await app.click(".sy-actions .btn-primary");
    await app.waitFor<boolean>("return !!document.querySelector('.sy-done, .sy-error')", Boolean, 120_000);
    return { done: await app.execute<string | null>(text(".sy-done")), error: await app.execute<string | null>(text(".sy-error")) };
  }

  const networkFailure = /连接中途断开了|网络错误|请求没发出去|连不上这个地址|请求超时/;

  it("an upload fails with a clear text, and the next sync sends the whole book", async () => {
    const app = await launchApp({ dataHome: freshDataHome(), env: keyring.env });
    apps.push(app);
    await app.waitFor<boolean>("return !!document.querySelector('.shelf-empty')", Boolean);
    const bytes = await app.executeAsync<number>(seedPdfBook, [MEGABYTES]);
    await app.waitFor<number>("return document.querySelectorAll('.book').length", (n) => n === 1, 60_000);
    await openSync(app);

    const killed = relay.tripAfter("up", TRIP_BYTES, () => server.kill!());
    const failed = await syncOnce(app);
    await killed;
    expect(failed.done).toBeNull();
    expect(failed.error).toMatch(networkFailure);

    await server.revive!();
    const again = await syncOnce(app);
    expect(again.error).toBeNull();
    expect(again.done).toBeTruthy();
    expect(statSync(`${server.root}/killed/books/book_bench_pdf/source.pdf`).size).toBe(bytes);
  }, 300_000);

  it("a download fails with a clear text, stores no part of the book, and the next sync brings it whole", async () => {
    const app = await launchApp({ dataHome: freshDataHome(), env: keyring.env });
    apps.push(app);
    await app.waitFor<boolean>("return !!document.querySelector('.shelf-empty')", Boolean);
    await openSync(app);

    const killed = relay.tripAfter("down", TRIP_BYTES, () => server.kill!());
    const failed = await syncOnce(app);
    await killed;
    expect(failed.done).toBeNull();
    expect(failed.error).toMatch(networkFailure);
    expect(await app.executeAsync(localFiles)).toEqual({ books: [], assets: [] });

    await server.revive!();
    const again = await syncOnce(app);
    expect(again).toEqual({ done: "收到 1 本", error: null });
    const files = await app.executeAsync<{ books: string[]; assets: { size: number }[] }>(localFiles);
    expect(files.books).toEqual(["book_bench_pdf"]);
    expect(files.assets.map((a) => a.size)).toEqual([statSync(`${server.root}/killed/books/book_bench_pdf/source.pdf`).size]);
  }, 300_000);
});
