// Sync of a large library against a local Apache, through the real native
// dav_fetch (the windowless command table) and the real engine on a fresh
// IndexedDB: the requests and time of a first upload, of the one-time merge
// that follows it, of a sync with no change, and of a sync after one stroke.
// Run with `./dev bench`; figures are printed, nothing fails on them.
import { describe, it } from "vitest";
import { startApache } from "../ui/tests/support/davServers";
import { useDavWorld } from "../ui/tests/support/davWorld";
import { freshDesk, localNotebook, nextMillisecond, stroke } from "../ui/tests/support/syncWorld";

const BOOKS = Number(process.env.SYNC_BENCH_BOOKS ?? 100);
const PAGES = Number(process.env.SYNC_BENCH_PAGES ?? 50);

const world = useDavWorld(startApache);

// "PUT /lib/books/x/ink/p.json 201" → "PUT ink file"; the rest by method and kind of path.
function kindOf(line: string): string {
  const [method, path = ""] = line.split(" ");
  const what = path.endsWith("/")
    ? "folder"
    : /\/ink\/[^/]+\.json$/.test(path)
      ? "ink file"
      : /\/deleted\/books\/[^/]+\.json$/.test(path)
        ? "deletion marker"
        : (path.split("/").pop() ?? "");
  return `${method} ${what}`;
}

function breakdown(lines: string[]): string {
  const counts = new Map<string, number>();
  for (const line of lines) counts.set(kindOf(line), (counts.get(kindOf(line)) ?? 0) + 1);
  return [...counts].map(([kind, n]) => `${kind} ×${n}`).join(", ");
}

async function measured<T>(label: string, run: () => Promise<T>): Promise<{ result: T; requests: string[] }> {
  world.server.clearRequests();
  const started = performance.now();
  const result = await run();
  const ms = performance.now() - started;
  const requests = await world.server.requests();
  console.log(`${label}: ${requests.length} requests in ${ms.toFixed(0)} ms (${breakdown(requests)})`);
  return { result, requests };
}

describe(`sync of ${BOOKS} books × ${PAGES} pages against local Apache`, () => {
  it("prints requests and times", async () => {
    const { store, sync } = await freshDesk();
    await world.server.mkdir("lib");
    const config = world.server.config("lib");
    const notebooks = [];
    for (let b = 0; b < BOOKS; b++) {
      const notebook = await localNotebook(store, PAGES, { title: `笔记 ${b + 1}` });
      const strokes = notebook.pages.filter((_, k) => k % 10 === 0).map((page) => stroke(page.id));
      await store.putStrokes(strokes);
      notebooks.push(notebook);
    }

    const upload = await measured("first sync (upload of every book)", () => sync.runSync(config));
    console.log(`  result: uploaded ${upload.result.uploaded}, errors ${upload.result.errors.length}`);

    const merge = await measured("first sync after the upload (one-time merge)", () => sync.runSync(config));
    console.log(`  result: merged ${merge.result.mergedPages} pages, pushed ${merge.result.pushedPages}, pulled ${merge.result.pulledPages}`);

    const idle = await measured("sync without changes", () => sync.runSync(config));
    console.log(`  requests ${idle.requests.length}, expected 6 + 2 × ${BOOKS} = ${6 + 2 * BOOKS}`);

    const page = notebooks[Math.floor(BOOKS / 2)]!.pages[PAGES - 1]!;
    await nextMillisecond();
    await store.putStrokes([stroke(page.id)]);
    const one = await measured("sync after one new stroke", () => sync.runSync(config));
    const inkPuts = one.requests.filter((line) => kindOf(line) === "PUT ink file").length;
    console.log(`  ink uploads ${inkPuts} (expected 1); pushed ${one.result.pushedPages}, merged ${one.result.mergedPages}`);
  }, 1_800_000);
});
