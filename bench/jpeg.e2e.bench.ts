// pdf.js in the real window (WebKitGTK) on a full-page JPEG scan: which JPEG
// decoder the web view offers pdf.js, and the time from a page turn to the
// page drawn, beside poppler (GLib + cairo) drawing the same page at the same
// pixel size in the same run.
// Run with `./dev bench`; PENNARK_BIN picks another build to compare.
import { describe, it } from "vitest";
import { popplerRender, scanPdf } from "./popplerCommands";
import { Keys, freshDataHome, importThroughDialog, launchApp } from "../ui/tests/e2e/harness";

const TURNS = 6;

describe("JPEG scan in the real window", () => {
  it("prints the JPEG decoder and page-turn times beside poppler", async () => {
    const file = scanPdf();
    const app = await launchApp({ dataHome: freshDataHome() });
    try {
      await app.setWindowSize(1400, 1000);
      await app.waitFor<boolean>("return !!document.querySelector('.shelf-empty-import')", Boolean);
      const decoders = await app.executeAsync<{ page: string; worker: string }>(`
        const src = "postMessage(typeof ImageDecoder)";
        const w = new Worker(URL.createObjectURL(new Blob([src], { type: "text/javascript" })));
        const worker = await new Promise((done) => { w.onmessage = (e) => done(e.data); setTimeout(() => done("no answer"), 5000); });
        w.terminate();
        return { page: typeof ImageDecoder, worker };`);
      await importThroughDialog(app, file, 2);
      await app.waitFor<string>("return document.querySelector('.pg')?.dataset.state", (s) => s === "ready", 30_000);
      const size = await app.execute<{ width: number; height: number }>(
        "const c = document.querySelector('.pg-bg canvas'); return { width: c.width, height: c.height };",
      );
      // Turn back and forth; each turn draws the other page anew. The first
      // turn is page 2's first drawing, which decodes its JPEG; later turns
      // find the decoded picture kept by pdf.js.
      const turns: number[] = [];
      for (let turn = 0; turn < TURNS; turn++) {
        // The turn starts when the key reaches the page, not when the driver
        // is asked to press it: its round trip stays out of the figure.
        await app.execute(`window.__turnedAt = null;
          window.__shownAt = null;
          window.addEventListener("keydown", () => { window.__turnedAt = performance.now(); }, { capture: true, once: true });
          new MutationObserver((records, observer) => {
            if (records.some((r) => r.addedNodes.length > 0)) { window.__shownAt = performance.now(); observer.disconnect(); }
          }).observe(document.querySelector('.pg-bg'), { childList: true });`);
        await app.pressKeys(turn % 2 === 0 ? Keys.ArrowRight : Keys.ArrowLeft);
        turns.push(
          await app.waitFor<number | null>(
            "return window.__shownAt !== null && window.__turnedAt !== null ? window.__shownAt - window.__turnedAt : null",
            (t) => t !== null,
            30_000,
          ) as number,
        );
      }
      const poppler = popplerRender(size.width, [{ file, pages: [2, 1, 2, 1, 2, 1] }])[0]!.pageMs;
      const median = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)]!;
      console.log(
        [
          `JPEG scan (A4, 2480 × 3508 px per page) in the real window at ${size.width} × ${size.height} px; ` +
            `ImageDecoder in the page: ${decoders.page}, in a worker: ${decoders.worker} ` +
            `(pdf.js's worker is given a stand-in on createImageBitmap where it is missing)`,
          `  page turn → page drawn: ${turns.map((t) => t.toFixed(0)).join(" ")} ms`,
          `  poppler, same pages and size (it decodes every time): ${poppler.map((t) => t.toFixed(0)).join(" ")} ms, median ${median(poppler).toFixed(0)} ms`,
          `  first drawing (JPEG decoded) ${turns[0]!.toFixed(0)} ms, ${(turns[0]! / median(poppler)).toFixed(2)}× poppler; ` +
            `later turns median ${median(turns.slice(1)).toFixed(0)} ms, ${(median(turns.slice(1)) / median(poppler)).toFixed(2)}×`,
        ].join("\n"),
      );
    } finally {
      await app.close();
    }
  });
});
