// Opening a big PDF book in the real window: the time from the click on the
// book to its first page drawn, and how much the web view's page process
// grows meanwhile. Beside it, what the opening did before documents were read
// by range: the stored file read whole into memory first (the time and growth
// of that read alone, a floor under the old opening). Run with `./dev bench`
// (OPEN_PDF_MB sets the size; 1024 by default).
import { afterAll, describe, it } from "vitest";
import { descendantsOf, freshDataHome, launchApp, openLibraryInPage, seedPdfBook, type AppSession } from "../ui/tests/e2e/harness";
import { comm, statusKb } from "./processMemory";

const MEGABYTES = Number(process.env.OPEN_PDF_MB ?? 1024);

const readWhole = `${openLibraryInPage}
  const [asset] = await all("assets");
  db.close();
  const started = performance.now();
  const bytes = new Uint8Array(await asset.blob.arrayBuffer());
  return { ms: performance.now() - started, size: bytes.length };`;

// Clicks the book and waits, frame by frame, for its first page to be drawn.
const openFirstPage = `
  const started = performance.now();
  document.querySelector(".book").click();
  for (;;) {
    await new Promise((r) => requestAnimationFrame(r));
    const page = document.querySelector(".pg");
    const state = page?.dataset.state;
    if (state === "ready" || state === "failed") return { ms: performance.now() - started, state };
  }`;

let app: AppSession | undefined;

afterAll(async () => {
  await app?.close();
});

function pageProcess(session: AppSession): number {
  const root = session.processes()[0]!;
  const pid = descendantsOf(root).find((p) => {
    try {
      return comm(p) === "WebKitWebProces";
    } catch {
      return false;
    }
  });
  if (pid === undefined) throw new Error("no page process");
  return pid;
}

// The page process's growth during `run`, sampled every 20 ms.
async function growth<T>(pid: number, run: () => Promise<T>): Promise<{ result: T; growthMiB: number }> {
  const before = statusKb(pid, "VmRSS");
  let peak = before;
  const sampler = setInterval(() => {
    try {
      peak = Math.max(peak, statusKb(pid, "VmRSS"));
    } catch {
      // Gone.
    }
  }, 20);
  try {
    const result = await run();
    peak = Math.max(peak, statusKb(pid, "VmRSS"));
    return { result, growthMiB: (peak - before) / 1024 };
  } finally {
    clearInterval(sampler);
  }
}

describe(`opening a ${MEGABYTES} MiB PDF book in the real window`, () => {
  it("prints the time to the first page and the page process's growth", async () => {
    app = await launchApp({ dataHome: freshDataHome() });
    await app.waitFor<boolean>("return !!document.querySelector('.shelf-empty')", Boolean);
    const bytes = await app.executeAsync<number>(seedPdfBook, [MEGABYTES]);
    await app.waitFor<number>("return document.querySelectorAll('.book').length", (n) => n === 1, 120_000);

    const whole = await growth(pageProcess(app), () => app!.executeAsync<{ ms: number; size: number }>(readWhole));
    console.log(
      `before (the file read whole first): ${(whole.result.ms / 1000).toFixed(2)} s for ${(whole.result.size / 1048576).toFixed(0)} MiB, ` +
        `page process +${whole.growthMiB.toFixed(0)} MiB, before pdf.js has parsed anything`,
    );

    // A fresh page process, so nothing of the read above is counted.
    await app.execute("location.reload()");
    await app.waitFor<number>("return document.querySelectorAll('.book').length", (n) => n === 1, 120_000);
    const opened = await growth(pageProcess(app), () => app!.executeAsync<{ ms: number; state: string }>(openFirstPage));
    console.log(
      `after (read by range): first page ${opened.result.state} ${(opened.result.ms / 1000).toFixed(2)} s after the click ` +
        `on a ${(bytes / 1048576).toFixed(0)} MiB book, page process +${opened.growthMiB.toFixed(0)} MiB`,
    );
  }, 1_800_000);
});
