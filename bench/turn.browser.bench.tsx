// Page-turn benchmark on a real text PDF (R's 113-page introduction from
// Debian's r-doc-pdf): reading forward with the arrow key, the time from the
// key to the turned page fully drawn in its view and to the next frame, with
// the neighbouring pages drawn ahead and, beside it in the same run, without
// (the reader as it was before); and the first page of the book in both.
//   npx vitest run --config bench/browser.config.ts bench/turn.browser.bench.tsx
import { describe, it } from "vitest";
import { cdp, commands, page } from "vitest/browser";
import { ReaderScreen } from "../ui/reader";
import { newBook } from "../ui/import";
import { newId, putAsset, putBook, putPages, type Page } from "../ui/store";
import { loadPdfjs } from "../ui/render";
import "../ui/shelf/theme.css";
import { clearLibrary, mount } from "../ui/tests/browser/fixtures";

const FILE = "/usr/share/R/doc/manual/R-intro.pdf";
const FIRST = 20;
const TURNS = 24;
// A reader looks at a page for seconds; this is far less, and enough for the next page to be drawn.
const READING_MS = 400;

const frame = () => new Promise<number>((resolve) => requestAnimationFrame(resolve));
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]!;
const ms = (v: number) => `${v.toFixed(1)} ms`;

function bytesOf(base64: string): Uint8Array {
  return Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
}

/** Resolves when the view shows `pageId` drawn. */
function drawnShown(view: HTMLElement, pageId: string): Promise<void> {
  return new Promise((resolve) => {
    const done = () => view.dataset.pageId === pageId && view.dataset.state === "ready" && view.querySelector(".pg-bg canvas");
    const observer = new MutationObserver(() => {
      if (!done()) return;
      observer.disconnect();
      resolve();
    });
    observer.observe(view, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-state", "data-page-id"] });
  });
}

async function storeBook(bytes: Uint8Array, sizes: { width: number; height: number }[]): Promise<{ bookId: string; pages: Page[] }> {
  await clearLibrary();
  const asset = { id: newId("asset"), blob: new Blob([bytes as BlobPart], { type: "application/pdf" }), mime: "application/pdf", name: "R-intro.pdf", size: bytes.length };
  await putAsset(asset);
  const book = newBook("R-intro", sizes.length);
  await putBook(book);
  const pages: Page[] = sizes.map((size, i) => ({ id: newId("page"), bookId: book.id, order: i, kind: "pdf", assetId: asset.id, pdfPage: i + 1, ...size }));
  await putPages(pages);
  return { bookId: book.id, pages };
}

async function readForward(bytes: Uint8Array, sizes: { width: number; height: number }[], drawAhead: boolean) {
  const { bookId, pages } = await storeBook(bytes, sizes);
  const opened = performance.now();
  const unmount = mount(<ReaderScreen bookId={bookId} pageOrder={FIRST} onLeave={() => {}} drawAhead={drawAhead} />, { fullWindow: true });
  while (!document.querySelector(".pg[data-state=ready]")) await frame();
  const firstPage = performance.now() - opened;
  const view = document.querySelector<HTMLElement>(".pg")!;
  await sleep(READING_MS);
  const toDrawn: number[] = [];
  const toFrame: number[] = [];
  for (let turn = 1; turn <= TURNS; turn++) {
    const shown = drawnShown(view, pages[FIRST + turn]!.id);
    const t0 = performance.now();
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight" }));
    await shown;
    toDrawn.push(performance.now() - t0);
    await frame();
    toFrame.push(performance.now() - t0);
    await sleep(READING_MS);
  }
  unmount();
  return { firstPage, toDrawn, toFrame };
}

describe("page-turn benchmark", () => {
  it(`reads ${TURNS} pages of a text PDF forward, drawn ahead and not`, async () => {
    localStorage.setItem("pennark.edit-mode", "0");
    await page.viewport(700, 1000);
    await cdp().send("Emulation.setDeviceMetricsOverride", { width: 0, height: 0, deviceScaleFactor: 2, mobile: false });
    const bytes = bytesOf(await commands.documentBytes(FILE));
    const doc = await (await loadPdfjs()).openPdf(new Blob([bytes.slice()])).promise;
    const sizes = [];
    for (let n = 1; n <= doc.numPages; n++) {
      const { width, height } = (await doc.getPage(n)).getViewport({ scale: 1 });
      sizes.push({ width, height });
    }
    await doc.loadingTask.destroy();

    // Each twice, alternating, so neither always runs on a warmer worker.
    const runs = { before: [] as Awaited<ReturnType<typeof readForward>>[], ahead: [] as Awaited<ReturnType<typeof readForward>>[] };
    for (const drawAhead of [false, true, false, true]) (drawAhead ? runs.ahead : runs.before).push(await readForward(bytes, sizes, drawAhead));
    await cdp().send("Emulation.clearDeviceMetricsOverride");

    const all = (list: typeof runs.before, pick: (r: (typeof runs.before)[number]) => number[]) => list.flatMap(pick);
    const line = (label: string, list: typeof runs.before) =>
      `  ${label}  key → page drawn in its view ${ms(median(all(list, (r) => r.toDrawn)))}, → next frame ${ms(median(all(list, (r) => r.toFrame)))}; ` +
      `first page ${list.map((r) => ms(r.firstPage)).join(", ")}`;
    const ahead = median(all(runs.ahead, (r) => r.toFrame));
    const before = median(all(runs.before, (r) => r.toFrame));
    console.log(
      [
        `page-turn benchmark: ${FILE} (${sizes.length} pages), pages ${FIRST + 2}–${FIRST + TURNS + 1} at resolution 2, median of ${2 * TURNS} turns each`,
        line("drawn on the turn (before)", runs.before),
        line("drawn ahead               ", runs.ahead),
        `  key → next frame: ${ms(ahead)} drawn ahead vs ${ms(before)} before (${(ahead / before).toFixed(2)}×; target ≤ 16 ms)`,
      ].join("\n"),
    );
  });
});
