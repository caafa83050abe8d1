// The shelf with 2,000 books: listBooks against a bare getAll of the same
// store, and the shelf's first render from mount until every card is laid out.
import { describe, it } from "vitest";
import { page } from "vitest/browser";
import { createRoot } from "react-dom/client";
import { flushSync } from "react-dom";
import { Shelf } from "../ui/shelf";
import { coverColorFor, listBooks, listBooksSince, openLibraryDb, restoreAll, updateBook, type Book } from "../ui/store";
import "../ui/shelf/theme.css";

const BOOKS = 2000;
const RUNS = 7;

async function clearLibrary() {
  const db = await openLibraryDb();
  const stores = ["books", "pages", "assets", "strokes", "meta", "tombstones"] as const;
  const tx = db.transaction([...stores], "readwrite");
  await Promise.all([...stores.map((s) => tx.objectStore(s).clear()), tx.done]);
}

function seedBooks(): Book[] {
  const now = Date.now();
  const words = ["高等数学", "红楼梦", "新笔记", "Deep Learning", "考研英语", "论语", "吉他谱", "图片册"];
  return Array.from({ length: BOOKS }, (_, i) => {
    const title = `${words[i % words.length]} 第${i + 1}卷`;
    const pageCount = (i * 37) % 400;
    const book: Book = {
      id: `bench-${String(i).padStart(5, "0")}`,
      title,
      coverColor: coverColorFor(title),
      createdAt: now - i * 60_000,
      updatedAt: now - i * 60_000,
      lastPageOrder: pageCount > 0 ? (i * 13) % pageCount : 0,
      pageCount,
    };
    if (i % 3 === 0) book.lastReadAt = now - i * 30_000;
    return book;
  });
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const ms = (v: number) => `${v.toFixed(1)} ms`;

// Resolves with the time the cards were committed, once they are also laid out.
function cardsLaidOut(host: HTMLElement): Promise<number> {
  return new Promise((resolve) => {
    let committed = 0;
    const done = () => {
      if (host.querySelectorAll(".book").length !== BOOKS) return false;
      committed = performance.now();
      host.getBoundingClientRect();
      void document.body.offsetHeight;
      return true;
    };
    if (done()) return resolve(committed);
    const observer = new MutationObserver(() => {
      if (done()) {
        observer.disconnect();
        resolve(committed);
      }
    });
    observer.observe(host, { childList: true, subtree: true });
  });
}

// Development builds of React keep debug fields on every fiber.
function reactBuild(el: Element): string {
  const key = Object.keys(el).find((k) => k.startsWith("__reactFiber"));
  const fiber = key ? (el as unknown as Record<string, object>)[key] : undefined;
  return fiber && "_debugOwner" in fiber ? "development" : "production";
}

const nextPaint = () => new Promise<void>((r) => requestAnimationFrame(() => setTimeout(r, 0)));

describe("shelf benchmark", () => {
  it(`listBooks and first render with ${BOOKS} books`, async () => {
    await page.viewport(1280, 800);
    await clearLibrary();
    await restoreAll({ books: seedBooks(), pages: [], strokes: [], assets: [] });
    const db = await openLibraryDb();

    const bare: number[] = [];
    const listed: number[] = [];
    for (let run = 0; run < RUNS; run++) {
      let t = performance.now();
      await db.getAll("books");
      bare.push(performance.now() - t);
      t = performance.now();
      const books = await listBooks();
      listed.push(performance.now() - t);
      if (books.length !== BOOKS) throw new Error(`expected ${BOOKS} books, got ${books.length}`);
    }

    const committed: number[] = [];
    const laidOut: number[] = [];
    const painted: number[] = [];
    let build = "";
    for (let run = 0; run < RUNS; run++) {
      const host = document.createElement("div");
      host.style.height = "100vh";
      document.body.append(host);
      const root = createRoot(host);
      const t = performance.now();
      flushSync(() => root.render(<Shelf onOpenBook={() => {}} />));
      committed.push((await cardsLaidOut(host)) - t);
      laidOut.push(performance.now() - t);
      await nextPaint();
      painted.push(performance.now() - t);
      build = reactBuild(host.querySelector(".book")!);
      root.unmount();
      host.remove();
    }

    const list = median(listed);
    const render = median(laidOut);
    console.log(
      [
        `shelf benchmark, ${BOOKS} books, median of ${RUNS} (React ${build} build)`,
        `  bare getAll("books")            ${ms(median(bare))}`,
        `  listBooks                       ${ms(list)}  (${(list / median(bare)).toFixed(2)}× bare getAll)`,
        `  shelf mount → cards laid out    ${ms(render)}  (includes listBooks; target < 150 ms)`,
        `  shelf render after list arrives ${ms(Math.max(0, render - list))}`,
        `    of which React commit        ${ms(Math.max(0, median(committed) - list))}, style and layout ${ms(render - median(committed))}`,
        `  shelf mount → first paint       ${ms(median(painted))}`,
        `  first run: laid out ${ms(laidOut[0])}, painted ${ms(painted[0])}`,
      ].join("\n"),
    );
    await clearLibrary();
  });

  // Back from the reader the shelf mounts again and lists every book, covers
  // included, although it shows none of them: what does that read cost?
  it("lists books with and without cover pictures, as the shelf does on each return", async () => {
    const COVERED = 300;
    // A cover as the importer makes it: a JPEG data URL of some 25 KB.
    const canvas = document.createElement("canvas");
    canvas.width = 300;
    canvas.height = 424;
    const ctx = canvas.getContext("2d")!;
    for (let i = 0; i < 4000; i++) {
      ctx.fillStyle = `hsl(${(i * 37) % 360} 40% ${30 + (i % 50)}%)`;
      ctx.fillRect((i * 53) % 300, (i * 71) % 424, 6 + (i % 9), 3 + (i % 5));
    }
    const cover = canvas.toDataURL("image/jpeg", 0.72);
    const books = seedBooks().slice(0, COVERED);
    const times = async (withCovers: boolean) => {
      await clearLibrary();
      await restoreAll({ books: books.map((b) => (withCovers ? { ...b, coverThumb: cover } : b)), pages: [], strokes: [], assets: [] });
      const runs: number[] = [];
      for (let run = 0; run < RUNS; run++) {
        const t = performance.now();
        await listBooks();
        runs.push(performance.now() - t);
      }
      return median(runs);
    };
    const without = await times(false);
    const covered = await times(true);
    // What the shelf now reads on its return: the book the reader stamped, and the ids.
    const earlier = await listBooks();
    const since: number[] = [];
    for (let run = 0; run < RUNS; run++) {
      await updateBook(books[run]!.id, { lastPageOrder: run, lastReadAt: Date.now() });
      const t = performance.now();
      await listBooksSince(earlier);
      since.push(performance.now() - t);
    }
    await clearLibrary();
    console.log(
      `listBooks, ${COVERED} books: without covers ${ms(without)}, with ${(cover.length / 1024).toFixed(0)} KB covers ${ms(covered)} ` +
        `(${(covered - without).toFixed(1)} ms more per return to the shelf); ` +
        `listBooksSince after the reader changed a book ${ms(median(since))}`,
    );
  });
});
