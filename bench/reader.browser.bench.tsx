// Reader benchmark: the time from a page turn to the new page's PDF background
// being on screen, for a 300-page PDF at drawing resolution 2, beside bare
// `renderPdfPage` calls of the same pages on a separately opened copy of the
// document in the same run; and what a pinch zoom costs in background
// redraws (none until the zoom step has rested for 140 ms).
//   npx vitest run --config bench/browser.config.ts bench/reader.browser.bench.tsx
import { describe, it } from "vitest";
import { cdp, page } from "vitest/browser";
import { getDocument } from "pdfjs-dist";
import { ReaderScreen } from "../ui/reader";
import { renderPdfPage } from "../ui/render";
import { newBook } from "../ui/import";
import { newId, putAsset, putBook, putPages, type Page } from "../ui/store";
import "../ui/shelf/theme.css";
import { clearLibrary, mount } from "../ui/tests/browser/fixtures";
import { toScreen } from "../ui/tests/browser/input";
import { writePdf } from "./pdfWriter";

const PAGES = 300;
const TURNS = 24;

// Pages of vector line work and filled blocks, a few hundred operations each.
function makePdf(pages: number): Uint8Array {
  return writePdf(
    Array.from({ length: pages }, (_, i) => {
      let content = "0.15 0.2 0.3 RG 0.7 w\n";
      for (let line = 0; line < 360; line++) {
        const y = 60 + ((line * 11 + i * 3) % 720);
        const x = 50 + ((line * 17) % 160);
        content += `${x} ${y} m ${x + 140 + (line % 41) * 6} ${y + (line % 4)} l S\n`;
      }
      for (let block = 0; block < 12; block++) {
        content += `${(0.5 + block * 0.03).toFixed(2)} 0.45 0.4 rg ${60 + block * 40} ${90 + ((i * 7 + block * 53) % 600)} 30 18 re f\n`;
      }
      return { width: 595, height: 842, content };
    }),
  );
}

const frame = () => new Promise<number>((resolve) => requestAnimationFrame(resolve));
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
}

const ms = (v: number) => `${v.toFixed(1)} ms`;

/** Resolves when the page view shows `pageId` and a newly drawn background. */
function backgroundShown(view: HTMLElement, pageId: string): Promise<void> {
  const box = view.querySelector(".pg-bg")!;
  return new Promise((resolve) => {
    const observer = new MutationObserver((records) => {
      if (view.dataset.pageId !== pageId || !records.some((r) => r.addedNodes.length > 0)) return;
      observer.disconnect();
      resolve();
    });
    observer.observe(box, { childList: true });
  });
}

/** A stored PDF book of PAGES pages, shown in the reader at page `first`. */
async function openBenchBook(first: number) {
  await clearLibrary();
  localStorage.setItem("pennark.edit-mode", "0");
  await page.viewport(700, 1000);
  await cdp().send("Emulation.setDeviceMetricsOverride", { width: 0, height: 0, deviceScaleFactor: 2, mobile: false });
  const bytes = makePdf(PAGES);
  const asset = { id: newId("asset"), blob: new Blob([bytes as BlobPart], { type: "application/pdf" }), mime: "application/pdf", name: "bench.pdf", size: bytes.length };
  await putAsset(asset);
  const book = newBook("基准测试", PAGES);
  await putBook(book);
  const pages: Page[] = Array.from({ length: PAGES }, (_, i) => ({
    id: newId("page"),
    bookId: book.id,
    order: i,
    kind: "pdf",
    assetId: asset.id,
    pdfPage: i + 1,
    width: 595,
    height: 842,
  }));
  await putPages(pages);

  const unmount = mount(<ReaderScreen bookId={book.id} pageOrder={first} onLeave={() => {}} />, { fullWindow: true });
  while (!document.querySelector(".pg[data-state=ready]")) await sleep(20);
  const view = document.querySelector<HTMLElement>(".pg")!;
  return { bytes, pages, unmount, view };
}

async function closeBenchBook({ unmount }: { unmount: () => void }) {
  unmount();
  await cdp().send("Emulation.clearDeviceMetricsOverride");
}

describe("reader benchmark", () => {
  it(`turns pages of a ${PAGES}-page PDF and pinches without redrawing`, async () => {
    const first = 100;
    const opened = await openBenchBook(first);
    const { bytes, pages, view } = opened;
    const width = view.getBoundingClientRect().width;
    const resolution = Math.min(4, Math.min(window.devicePixelRatio || 1, 2));

    // A second opening of the same bytes: its page caches are its own.
    const bare = await getDocument({ data: bytes.slice() }).promise;
    await renderPdfPage(bare, 1, document.createElement("canvas"), width, resolution);

    const toCanvas: number[] = [];
    const toFrame: number[] = [];
    const bareTimes: number[] = [];
    const bareToFrame: number[] = [];
    for (let turn = 1; turn <= TURNS; turn++) {
      const index = first + turn;
      const measureReader = async () => {
        const shown = backgroundShown(view, pages[index]!.id);
        const t0 = performance.now();
        window.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight" }));
        await shown;
        toCanvas.push(performance.now() - t0);
        await frame();
        toFrame.push(performance.now() - t0);
      };
      const measureBare = async () => {
        const canvas = document.createElement("canvas");
        const t0 = performance.now();
        await renderPdfPage(bare, index + 1, canvas, width, resolution);
        bareTimes.push(performance.now() - t0);
        await frame();
        bareToFrame.push(performance.now() - t0);
      };
      // Alternate which side goes first, so neither always meets a busier worker.
      if (turn % 2) {
        await measureReader();
        await measureBare();
      } else {
        await measureBare();
        await measureReader();
      }
      await sleep(30);
    }

    // Pinch with two touch points moving apart, one step per frame.
    const redraws: number[] = [];
    const watch = new MutationObserver(() => redraws.push(performance.now()));
    watch.observe(view.querySelector(".pg-bg")!, { childList: true });
    const spread = document.querySelector<HTMLElement>(".rd-spread")!;
    const zoomNow = () => new DOMMatrix(spread.style.transform.replace(/translate\([^)]*\)\s*/, "")).a;
    const stepOf = (z: number) => Math.min(4, Math.max(1, Math.round(z * 2) / 2));
    const r = view.getBoundingClientRect();
    const cx = r.left + r.width / 2;
    const cy = r.top + r.height / 2;
    const touch = async (type: "touchStart" | "touchMove" | "touchEnd", half: number) => {
      const points =
        type === "touchEnd"
          ? []
          : [toScreen(cx - half, cy), toScreen(cx + half, cy)].map((p, id) => ({ x: p.x, y: p.y, id, radiusX: 4, radiusY: 4, force: 1 }));
      await cdp().send("Input.dispatchTouchEvent", { type, touchPoints: points });
    };
    const FRAMES = 24;
    await touch("touchStart", 50);
    const frameTimes: number[] = [];
    const stepChanges: number[] = [];
    let lastStep = stepOf(zoomNow());
    for (let f = 1; f <= FRAMES; f++) {
      await touch("touchMove", 50 + (100 * f) / FRAMES);
      frameTimes.push(await frame());
      const step = stepOf(zoomNow());
      if (step !== lastStep) {
        stepChanges.push(performance.now());
        lastStep = step;
      }
    }
    const pinchEnd = performance.now();
    await touch("touchEnd", 0);
    const finalZoom = zoomNow();
    await sleep(600);
    watch.disconnect();
    await closeBenchBook(opened);

    const intervals = frameTimes.slice(1).map((t, i) => t - frameTimes[i]!);
    const during = redraws.filter((t) => t <= pinchEnd).length;
    // Each redraw, measured from the zoom-step change before it.
    const delays = redraws.map((t) => t - Math.max(...stepChanges.filter((c) => c <= t), 0));
    const early = delays.filter((d) => d < 140).length;
    const c = median(toCanvas);
    const f = median(toFrame);
    const b = median(bareTimes);
    console.log(
      [
        `reader benchmark, ${PAGES}-page PDF (${(bytes.length / 1048576).toFixed(1)} MB), page ${width.toFixed(0)} CSS px wide at resolution ${resolution}, median of ${TURNS} turns`,
        `  bare renderPdfPage, same pages        ${ms(b)}`,
        `  page turn → background in the page   ${ms(c)}  (${(c / b).toFixed(2)}× bare; target ≤ 1.2×)`,
        `  page turn → next frame                ${ms(f)}  (bare → next frame ${ms(median(bareToFrame))}, ${(f / median(bareToFrame)).toFixed(2)}×)`,
        `  pinch: ${FRAMES} frames in ${ms(pinchEnd - frameTimes[0]!)} to zoom ${finalZoom.toFixed(2)}, ${stepChanges.length} zoom-step changes, frame interval median ${ms(median(intervals))}`,
        `  background redraws: ${redraws.length} (${during} while the fingers moved), each ${delays.map((d) => `${d.toFixed(0)} ms`).join(", ")} after the step change before it; sooner than 140 ms: ${early} (target 0)`,
        `  turns: ours ${toCanvas.map((v) => v.toFixed(0)).join(" ")}`,
        `         bare ${bareTimes.map((v) => v.toFixed(0)).join(" ")}`,
      ].join("\n"),
    );
  });

  // Holding an arrow key turns a page per key repeat (30 per second here); the
  // pages passed on the way must not hold up the one the user stops on.
  it("holds ArrowRight for 2 s and measures how soon the last page shows", async () => {
    const first = 20;
    const opened = await openBenchBook(first);
    const { bytes, pages, view } = opened;
    const width = view.getBoundingClientRect().width;
    const resolution = Math.min(4, Math.min(window.devicePixelRatio || 1, 2));
    const shownNodes: number[] = [];
    const watch = new MutationObserver((records) => {
      for (const r of records) if (r.addedNodes.length > 0) shownNodes.push(performance.now());
    });
    watch.observe(view.querySelector(".pg-bg")!, { childList: true });

    const HOLD_MS = 2000;
    const REPEAT_MS = 33;
    const t0 = performance.now();
    let turns = 0;
    let lastPress = t0;
    // Repeats the page was too busy to take arrive together, as queued key events do.
    while (performance.now() - t0 < HOLD_MS) {
      const due = Math.floor((performance.now() - t0) / REPEAT_MS) + 1;
      for (; turns < due; turns++) {
        lastPress = performance.now();
        window.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", repeat: turns > 0 }));
      }
      await sleep(REPEAT_MS);
    }
    const released = performance.now();
    window.dispatchEvent(new KeyboardEvent("keyup", { key: "ArrowRight" }));
    const lastIndex = pages.findIndex((p) => p.id === view.dataset.pageId);
    while (view.dataset.state !== "ready") await sleep(5);
    const settle = performance.now() - released;
    // The last page may already be on screen at the release: time it from its own key press.
    const lastShown = shownNodes.at(-1)! - lastPress;
    watch.disconnect();
    await closeBenchBook(opened);

    // The same page drawn alone, on a separate opening of the same bytes.
    const bare = await getDocument({ data: bytes.slice() }).promise;
    await renderPdfPage(bare, 1, document.createElement("canvas"), width, resolution);
    const bareTimes: number[] = [];
    for (let i = 0; i < 5; i++) {
      const t = performance.now();
      await renderPdfPage(bare, lastIndex + 1 - i, document.createElement("canvas"), width, resolution);
      bareTimes.push(performance.now() - t);
    }
    await bare.loadingTask.destroy();
    const b = median(bareTimes);
    console.log(
      [
        `held ArrowRight for ${HOLD_MS} ms: ${turns} key presses, ${lastIndex - first} pages turned, ${shownNodes.length} backgrounds shown on the way`,
        `  last key press → its page shown ${ms(lastShown)}; one bare render of it ${ms(b)}; ratio ${(lastShown / b).toFixed(2)}× ` +
          `(key released → last page shown ${ms(settle)})`,
      ].join("\n"),
    );
  });
});
