// Search benchmark on the 1,158-page GNU Octave manual (Debian's octave-doc):
// from the last key typed to the first match shown (its page turned to and
// marked) and to every match counted, the longest main-thread stall and the
// slowest frame meanwhile; on a fresh book typed into at once (the text read
// ahead while the bar is open has no time to help), and again with its text
// kept; beside bare pdf.js reading the text of every page in one worker, on a
// copy of the document opened on its own in the same run.
//   npx vitest run --config bench/browser.config.ts bench/search.browser.bench.tsx
import { describe, it } from "vitest";
import { commands, page } from "vitest/browser";
import { ReaderScreen } from "../ui/reader";
import { newBook } from "../ui/import";
import { loadPdfjs } from "../ui/render";
import { newId, putAsset, putBook, putPages, type Page } from "../ui/store";
import "../ui/shelf/theme.css";
import { clearLibrary, mount } from "../ui/tests/browser/fixtures";

const FILE = "/usr/share/doc/octave/octave.pdf";

const frame = () => new Promise<number>((resolve) => requestAnimationFrame(resolve));
const ms = (v: number) => `${v.toFixed(0)} ms`;

function bytesOf(base64: string): Uint8Array {
  return Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
}

/** Resolves when `ready()` holds, checked every frame; records frame intervals meanwhile. */
async function until(ready: () => boolean, frames: number[]): Promise<number> {
  let last = performance.now();
  while (!ready()) {
    const now = await frame();
    frames.push(now - last);
    last = now;
  }
  return performance.now();
}

describe("search benchmark", () => {
  it("searches a 1,158-page manual", async () => {
    await page.viewport(900, 1000);
    localStorage.setItem("pennark.edit-mode", "0");
    const bytes = bytesOf((await commands.documentBytes(FILE)) as string);
    const { openPdf } = await loadPdfjs();

    // Bare pdf.js: every page's text, in order, on a document of its own.
    const bare = await openPdf(new Blob([bytes.slice()])).promise;
    const pageCount = bare.numPages;
    const sizes: { width: number; height: number }[] = [];
    const bareStart = performance.now();
    for (let n = 1; n <= pageCount; n++) {
      const p = await bare.getPage(n);
      await p.getTextContent();
      const { width, height } = p.getViewport({ scale: 1 });
      sizes.push({ width, height });
    }
    const bareMs = performance.now() - bareStart;
    await bare.loadingTask.destroy();

    await clearLibrary();
    /** A book of the manual on an asset of its own, so its text is read afresh. */
    const storeBook = async () => {
      const asset = { id: newId("asset"), blob: new Blob([bytes as BlobPart], { type: "application/pdf" }), mime: "application/pdf", name: "octave.pdf", size: bytes.length };
      await putAsset(asset);
      const book = newBook("GNU Octave", pageCount);
      await putBook(book);
      await putPages(sizes.map((size, i) => ({ id: newId("page"), bookId: book.id, order: i, kind: "pdf", assetId: asset.id, pdfPage: i + 1, ...size }) as Page));
      return book.id;
    };

    const stalls: number[] = [];
    const observer = new PerformanceObserver((list) => stalls.push(...list.getEntries().map((e) => e.duration)));
    observer.observe({ type: "longtask", buffered: false });
    const lines: string[] = [];
    const count = () => document.querySelector(".rd-search-count")?.textContent ?? "";
    const measure = async (label: string, query: string, keyByKey: boolean) => {
      const input = page.getByRole("searchbox");
      await input.fill("");
      while (document.querySelector(".rd-search-progress") || count()) await frame();
      stalls.length = 0;
      const frames: number[] = [];
      // Key by key: a key every 150 ms, as a quick typist; the bar reads text ahead meanwhile.
      if (keyByKey) {
        for (let i = 1; i < query.length; i++) {
          await input.fill(query.slice(0, i));
          await new Promise((r) => setTimeout(r, 150));
        }
      }
      await input.fill(query);
      const typed = performance.now();
      const firstShown = await until(() => /^第 \d+ \//.test(count()) && document.querySelector(".pg-mark.is-current") !== null, frames);
      const counted = await until(() => !document.querySelector(".rd-search-progress"), frames);
      const chip = document.querySelector(".rd-page-chip")?.textContent ?? "";
      lines.push(
        `  ${label.padEnd(26)} "${query}": first match shown ${ms(firstShown - typed)} (target ≤ 1500, with the 250 ms pause after typing), ` +
          `all counted ${ms(counted - typed)} (target ≤ 10000): ${count()} on page ${chip}; longest stall ${ms(Math.max(0, ...stalls))}, slowest frame ${ms(Math.max(0, ...frames))}`,
      );
    };
    const open = async (bookId: string) => {
      const unmount = mount(<ReaderScreen bookId={bookId} pageOrder={0} onLeave={() => {}} />, { fullWindow: true });
      while (!document.querySelector(".pg[data-state=ready]")) await frame();
      (document.querySelector(".rd-search-open") as HTMLButtonElement).click();
      while (!document.querySelector(".rd-search-input")) await frame();
      return unmount;
    };

    let unmount = await open(await storeBook());
    await measure("fresh book, typed at once", "quadgk", false);
    await measure("text kept", "sparse matrix", false);
    await measure("text kept", "quadgk", false);
    unmount();
    unmount = await open(await storeBook());
    await measure("fresh book, typed by key", "quadgk", true);
    unmount();
    observer.disconnect();
    console.log(
      [
        `search benchmark: ${FILE} (${pageCount} pages, ${(bytes.length / 1048576).toFixed(1)} MB)`,
        `  bare pdf.js, text of every page in order: ${ms(bareMs)} (${(bareMs / pageCount).toFixed(1)} ms a page)`,
        ...lines,
      ].join("\n"),
    );
  });
});
