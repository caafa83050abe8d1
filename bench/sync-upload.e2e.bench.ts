// First upload of a book with a 200 MB PDF, in the real window against a
// local Apache: the time from pressing sync to the summary, and the peak
// resident memory of the host and of the web view's page process during it.
// Run with `./dev bench` (SYNC_UPLOAD_MB sets the size).
import { statSync, writeFileSync } from "node:fs";
import { afterAll, beforeAll, describe, it } from "vitest";
import { startApache, type DavServer } from "../ui/tests/support/davServers";
import { startKeyring, type Keyring } from "../ui/tests/support/keyring";
import { descendantsOf, freshDataHome, launchApp, openLibraryInPage, hostProcessName, type AppSession } from "../ui/tests/e2e/harness";
import { comm, statusKb } from "./processMemory";

const MEGABYTES = Number(process.env.SYNC_UPLOAD_MB ?? 200);

// A one-page PDF whose file also holds one unused stream object of the given
// size (incompressible bytes), stored with its pages straight into the library.
const seedPdfBook = `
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

describe(`first upload of a ${MEGABYTES} MB PDF book in the real window`, () => {
  it("prints time and peak memory", async () => {
    await server.mkdir("big");
    app = await launchApp({ dataHome: freshDataHome(), env: keyring.env });
    await app.waitFor<boolean>("return !!document.querySelector('.shelf-empty')", Boolean);
    const bytes = await app.executeAsync<number>(seedPdfBook, [MEGABYTES]);
    await app.waitFor<number>("return document.querySelectorAll('.book').length", (n) => n === 1, 60_000);

    await app.click(".shelf-sync");
    await app.waitFor<string | null>(text(".sy-title"), (t) => t === "NAS 同步");
    await app.click(".sy-field input[placeholder]");
    await app.pressKeys(...`${server.origin}/big`);
    await app.click(".sy-row .sy-field:first-child input");
    await app.pressKeys(...server.user);
    await app.click("input[type=password]");
    await app.pressKeys(...server.password);

    const root = app.processes()[0]!;
    const pids = [root, ...descendantsOf(root)].filter((pid) => {
      try {
        return [hostProcessName, "WebKitWebProces"].includes(comm(pid));
      } catch {
        return false;
      }
    });
    const before = pids.map((pid) => ({ pid, name: comm(pid), rss: statusKb(pid, "VmRSS"), reset: resetPeak(pid) }));
    let sampled = new Map(pids.map((pid) => [pid, 0]));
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
    await app.click(".sy-actions .btn-primary");
    const summary = await app.waitFor<string | null>(text(".sy-done"), (t) => !!t, 1_800_000);
    const seconds = (performance.now() - started) / 1000;
    clearInterval(sampler);

    const uploaded = statSync(`${server.root}/big/books/book_bench_pdf/source.pdf`).size;
    console.log(
      `upload of ${(bytes / 1048576).toFixed(0)} MiB: ${seconds.toFixed(1)} s (${(bytes / 1048576 / seconds).toFixed(1)} MiB/s); ` +
        `summary "${summary}"; source.pdf on the NAS ${uploaded === bytes ? "complete" : `has ${uploaded} bytes`}`,
    );
    for (const { pid, name, rss, reset } of before) {
      const peak = reset ? statusKb(pid, "VmHWM") : sampled.get(pid)!;
      console.log(
        `  ${name} (${pid}): resident before ${mib(rss)}, peak during the upload ${mib(peak)}` +
          (reset ? "" : " (sampled every 50 ms)") +
          `, ${((peak - rss) / 1024 / (bytes / 1048576)).toFixed(2)}× the file above the resident size before`,
      );
    }
    sampled = new Map();
  }, 1_800_000);
});
