// First upload of a book with a 200 MB PDF, in the real window against a
// local Apache: the time from pressing sync to the summary, and the peak
// resident memory of the host, of the web view's page process and of its
// network process (which holds the page's Blobs and its database) during it,
// beside a file sent the way it went before the byte path (base64 in one
// dav_fetch message; at most 180 MiB, which is all one message may carry). With SYNC_ROUNDTRIP=1 a second profile then
// downloads the book, beside a base64 dav_fetch download and the byte path's
// answer taken whole by Response.blob(), and the two copies are compared. Run with `./dev bench` (SYNC_UPLOAD_MB sets the size; 1020
// for the 1 GiB round trip: Apache refuses bodies above 1 GiB by default).
import { createHash } from "node:crypto";
import { readFileSync, statSync, writeFileSync } from "node:fs";
import { afterAll, beforeAll, describe, it } from "vitest";
import { startApache, type DavServer } from "../ui/tests/support/davServers";
import { startKeyring, type Keyring } from "../ui/tests/support/keyring";
import { descendantsOf, freshDataHome, hostProcessName, launchApp, openLibraryInPage, seedPdfBook, type AppSession } from "../ui/tests/e2e/harness";
import { comm, statusKb } from "./processMemory";

const MEGABYTES = Number(process.env.SYNC_UPLOAD_MB ?? 200);
const ROUNDTRIP = process.env.SYNC_ROUNDTRIP === "1";
// The base64 route cannot carry more: one bridge message holds at most 256 MiB.
const BASE64_MB = Math.min(MEGABYTES, 180);

// Resets a process's peak resident size, so VmHWM covers the sync alone.
function resetPeak(pid: number): boolean {
  try {
    writeFileSync(`/proc/${pid}/clear_refs`, "5");
    return true;
  } catch {
    return false;
  }
}

const mib = (kb: number) => `${(kb / 1024).toFixed(0)} MiB`;
const text = (selector: string) => `return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`;

let server: DavServer;
let keyring: Keyring;
let app: AppSession | undefined;

beforeAll(async () => {
  [server, keyring] = await Promise.all([startApache(), startKeyring()]);
}, 60_000);

afterAll(async () => {
  await app?.close();
  await server?.stop();
  await keyring?.stop();
});

// The old route, for the figures beside: the stored file as one base64 text
// in one dav_fetch call, as writeB64 sent it, or read back the same way.
const base64Route = `
  const [direction, url, user, password, limit] = args;
  ${openLibraryInPage}
  const toB64 = (bytes) => { let text = ""; for (let k = 0; k < bytes.length; k += 32768) text += String.fromCharCode(...bytes.subarray(k, k + 32768)); return btoa(text); };
  const host = window.__PENNARK_HOST__;
  const req = { method: direction === "up" ? "PUT" : "GET", url, user, password, insecure: false, mode: direction === "up" ? "text" : "bytes" };
  if (direction === "up") {
    const [asset] = await all("assets");
    db.close();
    req.body_b64 = toB64(new Uint8Array(await asset.blob.slice(0, limit).arrayBuffer()));
    req.content_type = "application/pdf";
    const answer = await host.invoke("dav_fetch", { req });
    return answer.status;
  }
  db.close();
  const answer = await host.invoke("dav_fetch", { req });
  const text = atob(answer.b64);
  const bytes = new Uint8Array(text.length);
  for (let k = 0; k < text.length; k++) bytes[k] = text.charCodeAt(k);
  return new Blob([bytes]).size;`;

// The byte path's answer taken whole by Response.blob(), as the client took
// it before it read the stream in pieces.
const wholeBlobRoute = `
  const [url, user, password] = args;
  const enc = encodeURIComponent;
  const headers = { "Pennark-Method": "GET", "Pennark-Url": enc(url), "Pennark-User": enc(user), "Pennark-Password": enc(password),
    "Pennark-Insecure": "0", "Pennark-Transfer": "bench-" + Math.random().toString(36).slice(2) };
  const response = await fetch("/_host/dav", { method: "POST", headers, cache: "no-store" });
  return (await response.blob()).size;`;

// The stored copy's SHA-256 of every slice, to hold beside the NAS's file.
const storedDigests = `
  const [length] = args;
  ${openLibraryInPage}
  const [asset] = await all("assets");
  db.close();
  const out = [];
  for (let at = 0; at < asset.blob.size; at += length) {
    const digest = await crypto.subtle.digest("SHA-256", await asset.blob.slice(at, at + length).arrayBuffer());
    out.push(Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join(""));
  }
  return { size: asset.blob.size, digests: out };`;

interface Row {
  label: string;
  bytes: number;
  seconds: number;
  peaks: { name: string; pid: number; before: number; peak: number; exact: boolean }[];
}

// Runs one transfer while the host's and the page process's peaks are taken.
async function measured(session: AppSession, label: string, bytes: number, run: () => Promise<void>): Promise<Row> {
  const root = session.processes()[0]!;
  const pids = [root, ...descendantsOf(root)].filter((pid) => {
    try {
      return [hostProcessName, "WebKitWebProces", "WebKitNetworkPr"].includes(comm(pid));
    } catch {
      return false;
    }
  });
  const before = pids.map((pid) => ({ pid, name: comm(pid), rss: statusKb(pid, "VmRSS"), reset: resetPeak(pid) }));
  const sampled = new Map(pids.map((pid) => [pid, 0]));
  const sampler = setInterval(() => {
    for (const pid of pids) {
      try {
        sampled.set(pid, Math.max(sampled.get(pid)!, statusKb(pid, "VmRSS")));
      } catch {
        // Gone.
      }
    }
  }, 50);
  const started = performance.now();
  try {
    await run();
  } finally {
    clearInterval(sampler);
  }
  const seconds = (performance.now() - started) / 1000;
  return {
    label,
    bytes,
    seconds,
    peaks: before.map(({ pid, name, rss, reset }) => ({
      name,
      pid,
      before: rss,
      peak: reset ? statusKb(pid, "VmHWM") : sampled.get(pid)!,
      exact: reset,
    })),
  };
}

function report(rows: Row[]): void {
  for (const row of rows) {
    const size = row.bytes / 1048576;
    console.log(`${row.label}, ${size.toFixed(0)} MiB: ${row.seconds.toFixed(1)} s (${(size / row.seconds).toFixed(1)} MiB/s)`);
    for (const p of row.peaks) {
      console.log(
        `  ${p.name} (${p.pid}): resident before ${mib(p.before)}, peak ${mib(p.peak)}${p.exact ? "" : " (sampled every 50 ms)"}, ` +
          `${((p.peak - p.before) / 1024 / size).toFixed(2)}× the file above the resident size before`,
      );
    }
  }
}

async function openSyncDialog(session: AppSession, folder: string): Promise<void> {
  await session.click(".shelf-sync");
  await session.waitFor<string | null>(text(".sy-title"), (t) => t === "NAS 同步");
  await session.click(".sy-field input[placeholder]");
  await session.pressKeys(...`${server.origin}/${folder}`);
  await session.click(".sy-row .sy-field:first-child input");
  await session.pressKeys(...server.user);
  await session.click("input[type=password]");
  await session.pressKeys(...server.password);
}

async function syncToSummary(session: AppSession): Promise<string> {
  await session.click(".sy-actions .btn-primary");
  return (await session.waitFor<string | null>("return document.querySelector('.sy-done, .sy-error')?.textContent ?? null", (t) => !!t, 1_800_000))!;
}

describe(`first upload of a ${MEGABYTES} MB PDF book in the real window`, () => {
  it("prints time and peak memory, beside the base64 route", async () => {
    await server.mkdir("big");
    app = await launchApp({ dataHome: freshDataHome(), env: keyring.env });
    await app.waitFor<boolean>("return !!document.querySelector('.shelf-empty')", Boolean);
    const bytes = await app.executeAsync<number>(seedPdfBook, [MEGABYTES]);
    await app.waitFor<number>("return document.querySelectorAll('.book').length", (n) => n === 1, 60_000);

    const baselineUrl = `${server.origin}/big/base64-route.pdf`;
    const rows: Row[] = [];
    rows.push(
      await measured(app, "before (base64 in one dav_fetch): upload", BASE64_MB * 1048576, async () => {
        const status = await app!.executeAsync<number>(base64Route, ["up", baselineUrl, server.user, server.password, BASE64_MB * 1048576]);
        if (status !== 201 && status !== 204) throw new Error(`base64 upload answered ${status}`);
      }),
    );
    // The page's memory from the base64 route goes with a reload.
    await app.execute("location.reload()");
    await app.waitFor<number>("return document.querySelectorAll('.book').length", (n) => n === 1, 60_000);
    await openSyncDialog(app, "big");
    let summary = "";
    rows.push(
      await measured(app, "after (streamed through the byte path): first sync of the book", bytes, async () => {
        summary = await syncToSummary(app!);
      }),
    );
    console.log(`summary "${summary}"`);
    const uploaded = statSync(`${server.root}/big/books/book_bench_pdf/source.pdf`).size;
    console.log(`source.pdf on the NAS ${uploaded === bytes ? "complete" : `has ${uploaded} bytes`}`);
    report(rows);

    if (!ROUNDTRIP) return;
    const second = await launchApp({ dataHome: freshDataHome(), env: keyring.env });
    try {
      await second.waitFor<boolean>("return !!document.querySelector('.shelf-empty')", Boolean);
      const down: Row[] = [];
      // Streamed first, so the page process holds nothing of the base64 route yet.
      await openSyncDialog(second, "big");
      let received = "";
      down.push(await measured(second, "after (streamed through the byte path): sync into a second profile", bytes, async () => {
        received = await syncToSummary(second);
      }));
      down.unshift(
        await measured(second, "before (base64 in one dav_fetch): download", BASE64_MB * 1048576, async () => {
          const size = await second.executeAsync<number>(base64Route, ["down", baselineUrl, server.user, server.password]);
          if (size !== BASE64_MB * 1048576) throw new Error(`base64 download gave ${size} bytes`);
        }),
      );
      // Started from here and waited for, as it outlasts a page script's time.
      down.unshift(
        await measured(second, "before (the byte path's answer taken whole by Response.blob()): download", bytes, async () => {
          await second.execute(`window.__whole = null; (async (...args) => { ${wholeBlobRoute} })(...arguments)
            .then((size) => (window.__whole = size), (e) => (window.__whole = String(e)));`, [
            `${server.origin}/big/books/book_bench_pdf/source.pdf`, server.user, server.password]);
          const size = await second.waitFor<number | string | null>("return window.__whole", (got) => got !== null, 1_800_000);
          if (size !== bytes) throw new Error(`Response.blob() download gave ${size}`);
        }),
      );
      const slice = 8 << 20;
      const stored = await second.executeAsync<{ size: number; digests: string[] }>(storedDigests, [slice]);
      const file = readFileSync(`${server.root}/big/books/book_bench_pdf/source.pdf`);
      const same =
        stored.size === file.length &&
        stored.digests.every((d, k) => createHash("sha256").update(file.subarray(k * slice, (k + 1) * slice)).digest("hex") === d);
      console.log(`download summary "${received}"; the second profile's copy ${same ? "has the same bytes (SHA-256 of every 8 MiB)" : "DIFFERS"}`);
      report(down);
    } finally {
      await second.close();
    }
  }, 3_600_000);
});
