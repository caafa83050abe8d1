// Seeded random scenarios of two devices sharing one NAS library: this
// desktop (the real store and engine) and the test-side tablet, each making
// random edits, with syncs in between, some of them spoiled by a fault or cut
// off midway. After two clean syncs both sides must hold the same books, pages
// and strokes; no stroke that no side deleted may be missing, and no deleted
// book may be back.

import { statSync, utimesSync } from "node:fs";
import path from "node:path";
import type { DavServer } from "./davServers";
import type { Fault, FaultProxy } from "./faultProxy";
import { blankPage, freshDesk, localNotebook, nextMillisecond, stroke, uid, type Desk } from "./syncWorld";
import { Tablet, type TabletPage } from "./tablet";
import { InkEdits } from "../../ink/edits";
import { InkSelection } from "../../ink/selection";
import { moveTransform, resizeTransform, selectionEdges } from "../../ink/lasso";
import type { Stroke } from "../../store";

export function rng(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

interface StrokeFate {
  bookId: string;
  pageId: string;
  /** The latest time it was drawn or brought back by an undo. */
  liveSince: number;
  /** The latest time either side erased it. */
  erasedAt: number;
}

export interface ScenarioOptions {
  steps?: number;
  log?: (line: string) => void;
}

/** Runs one scenario; throws with the seed in the message when an invariant breaks. */
export async function runScenario(
  seed: number,
  server: DavServer,
  proxy: FaultProxy,
  options: ScenarioOptions = {},
): Promise<void> {
  const random = rng(seed);
  const pick = <T>(items: readonly T[]): T | undefined =>
    items.length === 0 ? undefined : items[Math.floor(random() * items.length)];
  const chance = (p: number) => random() < p;
  const log = options.log ?? (() => {});

  const desk: Desk = await freshDesk();
  const { store } = desk;
  const folder = uid("fuzz");
  await server.mkdir(folder);
  const config = { ...server.config(folder), baseUrl: `${proxy.origin}/${folder}` };
  const tablet = new Tablet(server, folder);

  const fates = new Map<string, StrokeFate>();
  const deletedBooks = new Set<string>();
  const deletedPagesHere = new Set<string>();
  const deletedPagesThere = new Set<string>();
  const undoHere: { id: string; pageId: string }[] = [];
  const undoThere: { id: string; bookId: string; pageId: string }[] = [];
  let lastWrittenInk: { bookId: string; pageId: string } | null = null;

  const fail = (what: string): never => {
    throw new Error(`seed ${seed}: ${what}`);
  };

  const livingNasBooks = () => tablet.bookIds().filter((id) => !tablet.deletedIds().includes(id) && tablet.exists(`books/${id}/pages.json`));

  // --- the desktop's edits ---
  const deskEdits: (() => Promise<void>)[] = [
    async () => {
      const { book } = await localNotebook(store, 1 + Math.floor(random() * 3), { title: `桌面${Math.floor(random() * 100)}` });
      log(`desk: add book ${book.id}`);
    },
    async () => {
      const book = pick(await store.listBooks());
      if (!book) return;
      await store.deleteBook(book.id);
      deletedBooks.add(book.id);
      log(`desk: delete book ${book.id}`);
    },
    async () => {
      const book = pick(await store.listBooks());
      if (!book) return;
      const pages = await store.listPages(book.id);
      const page = blankPage(book.id, pages.length);
      await store.putPages([page]);
      await store.updateBook(book.id, { pageCount: pages.length + 1 });
      log(`desk: add page ${page.id}`);
    },
    async () => {
      const book = pick(await store.listBooks());
      if (!book) return;
      const pages = await store.listPages(book.id);
      const page = pick(pages);
      if (!page || pages.length < 2) return;
      await store.removePage(book.id, page.id);
      deletedPagesHere.add(page.id);
      log(`desk: delete page ${page.id}`);
    },
    async () => {
      const book = pick(await store.listBooks());
      const pages = book ? await store.listPages(book.id) : [];
      const page = pick(pages);
      if (!book || !page || pages.length < 2) return;
      const to = Math.floor(random() * pages.length);
      await store.movePage(book.id, page.id, to);
      log(`desk: move page ${page.id} to ${to}`);
    },
    ...Array.from({ length: 3 }, () => async () => {
      const book = pick(await store.listBooks());
      const page = book && pick(await store.listPages(book.id));
      if (!book || !page) return;
      const s = stroke(page.id);
      await store.putStrokes([s]);
      fates.set(s.id, { bookId: book.id, pageId: page.id, liveSince: s.createdAt, erasedAt: 0 });
      log(`desk: draw ${s.id}`);
    }),
    async () => {
      const book = pick(await store.listBooks());
      const page = book && pick(await store.listPages(book.id));
      const s = page && pick(await store.listStrokes(page.id));
      if (!s) return;
      await store.deleteStrokes([s.id]);
      const fate = fates.get(s.id);
      if (fate) fate.erasedAt = Math.max(fate.erasedAt, Date.now());
      undoHere.push({ id: s.id, pageId: s.pageId });
      log(`desk: erase ${s.id}`);
    },
    async () => {
      const undo = undoHere.pop();
      if (!undo) return;
      const ink = await store.readPageInk(undo.pageId);
      const deletedAt = ink.deleted[undo.id];
      const fate = fates.get(undo.id);
      if (deletedAt === undefined || !fate || !(await store.getBook(fate.bookId))) return;
      if ((await store.listPages(fate.bookId)).every((p) => p.id !== undo.pageId)) return;
      await nextMillisecond();
      const at = Math.max(Date.now(), deletedAt + 1);
      const original = fates.get(undo.id)!;
      const s = { ...stroke(undo.pageId), id: undo.id, createdAt: at };
      await store.putStrokes([s]);
      original.liveSince = Math.max(original.liveSince, at);
      log(`desk: undo erase ${undo.id}`);
    },
  ];

  // A selection changed on this desktop through the reader's own selection
  // code: moved, scaled, recoloured, given a width, deleted, pasted elsewhere
  // or duplicated, and sometimes undone (and redone) at once.
  const selectionOps = ["move", "resize", "recolour", "width", "delete", "paste", "duplicate"] as const;
  async function deskSelectionEdit() {
    const book = pick(await store.listBooks());
    const pages = book ? await store.listPages(book.id) : [];
    const page = pick(pages);
    if (!book || !page) return;
    const before = await store.listStrokes(page.id);
    if (before.length === 0) return;
    const chosen = before.filter(() => chance(0.5));
    if (chosen.length === 0) chosen.push(before[0]!);
    const targetBook = chance(0.7) ? book : (pick(await store.listBooks()) ?? book);
    const target = pick(await store.listPages(targetBook.id)) ?? page;
    const touched = new Map<string, { bookId: string; before: Stroke[] }>([[page.id, { bookId: book.id, before }]]);
    if (!touched.has(target.id)) touched.set(target.id, { bookId: targetBook.id, before: await store.listStrokes(target.id) });

    const ink = new InkEdits({ store });
    for (const [pageId, { before: list }] of touched) ink.setPageStrokes(pageId, list);
    const selection = new InkSelection(ink);
    selection.select(page.id, chosen.map((s) => s.id));
    const op = pick(selectionOps)!;
    const box = selectionEdges(chosen)!;
    switch (op) {
      case "move":
        selection.transform(moveTransform(random() * 0.2 - 0.1, random() * 0.2 - 0.1));
        break;
      case "resize": {
        const grab = { x: box.right, y: box.bottom };
        selection.transform(resizeTransform(box, "se", grab, { x: grab.x + random() * 0.1, y: grab.y + random() * 0.1 }, chance(0.5)));
        break;
      }
      case "recolour":
        selection.restyle({ kind: "color", color: "#3E5C4B" });
        if (chance(0.5)) selection.restyle({ kind: "color", color: "#B5443A" });
        break;
      case "width":
        selection.restyle({ kind: "width", width: 1 + Math.floor(random() * 20) });
        break;
      case "delete":
        selection.delete();
        break;
      case "paste":
        selection.copy();
        selection.paste(target.id, 1.4, chance(0.5) ? { x: random(), y: random() } : undefined);
        break;
      case "duplicate":
        selection.duplicate(1.4);
        break;
    }
    const undone = chance(0.3);
    if (undone) selection.undo();
    const redone = undone && chance(0.5);
    if (redone) selection.redo();
    await ink.settled();
    const after = Date.now();
    for (const [pageId, { bookId, before: list }] of touched) {
      const was = new Map(list.map((s) => [s.id, s]));
      const now = await store.listStrokes(pageId);
      const present = new Set(now.map((s) => s.id));
      for (const s of list) {
        const fate = fates.get(s.id);
        if (fate && !present.has(s.id)) fate.erasedAt = Math.max(fate.erasedAt, after);
      }
      for (const s of now) {
        const fate = fates.get(s.id);
        if (!was.has(s.id)) fates.set(s.id, fate ?? { bookId, pageId, liveSince: s.createdAt, erasedAt: 0 });
        if (fate) fate.liveSince = Math.max(fate.liveSince, s.createdAt);
      }
    }
    log(`desk: selection ${op} of ${chosen.map((s) => s.id).join(",")} on ${page.id}${undone ? (redone ? ", undone and redone" : ", undone") : ""}`);
  }
  deskEdits.push(deskSelectionEdit, deskSelectionEdit);

  // --- the tablet's edits ---
  const tabletEdits: (() => Promise<void>)[] = [
    async () => {
      const id = uid("tabbook");
      const now = Date.now();
      const pages: TabletPage[] = Array.from({ length: 1 + Math.floor(random() * 2) }, (_, i) => ({
        id: `${id}_p${i}`,
        kind: "blank",
        pattern: "ruled",
        width: 794,
        height: 1123,
      }));
      const inkPage = pages[0]!.id;
      const s = tablet.newStroke();
      const withoutInkFolder = chance(0.3);
      await tablet.writeBook({
        id,
        title: "平板",
        color: "#2E4057",
        createdAt: now,
        updatedAt: now,
        pages,
        withoutInkFolder,
        ink: !withoutInkFolder && chance(0.5) ? { [inkPage]: { strokes: [s], deleted: {} } } : undefined,
      });
      if (tablet.exists(`books/${id}/ink/${inkPage}.json`)) {
        fates.set(s.id, { bookId: id, pageId: inkPage, liveSince: s.t, erasedAt: 0 });
      }
      log(`tablet: add book ${id}`);
    },
    async () => {
      const id = pick(livingNasBooks());
      if (!id) return;
      await tablet.markDeleted(id);
      deletedBooks.add(id);
      log(`tablet: delete book ${id}`);
    },
    async () => {
      const id = pick(livingNasBooks());
      if (!id) return;
      const pages = tablet.pages(id);
      const added: TabletPage = { id: uid("tabpage"), kind: "blank", pattern: "ruled", width: 794, height: 1123 };
      const at = Math.floor(random() * (pages.length + 1));
      await tablet.writePages(id, [...pages.slice(0, at), added, ...pages.slice(at)]);
      log(`tablet: add page ${added.id}`);
    },
    async () => {
      const id = pick(livingNasBooks());
      if (!id) return;
      const pages = tablet.pages(id);
      const page = pick(pages);
      if (!page || pages.length < 2) return;
      await tablet.writePages(id, pages.filter((p) => p.id !== page.id));
      deletedPagesThere.add(page.id);
      log(`tablet: delete page ${page.id}`);
    },
    ...Array.from({ length: 3 }, () => async () => {
      const target = lastWrittenInk && chance(0.5) && livingNasBooks().includes(lastWrittenInk.bookId) ? lastWrittenInk : null;
      const id = target?.bookId ?? pick(livingNasBooks());
      const page = id && (target ? tablet.pages(id).find((p) => p.id === target.pageId) : pick(tablet.pages(id)));
      if (!id || !page) return;
      if (!tablet.exists(`books/${id}/ink`)) await tablet.mkcol(`books/${id}/ink`);
      const s = tablet.newStroke();
      await writeSameSecondMaybe(id, page.id, () => tablet.addStrokes(id, page.id, [s]));
      fates.set(s.id, { bookId: id, pageId: page.id, liveSince: s.t, erasedAt: 0 });
      log(`tablet: draw ${s.id}`);
    }),
    async () => {
      const id = pick(livingNasBooks());
      const page = id && pick(tablet.pages(id));
      const ink = id && page ? tablet.ink(id, page.id) : null;
      const s = ink && pick(ink.strokes);
      if (!id || !page || !s) return;
      const at = Date.now();
      await writeSameSecondMaybe(id, page.id, () => tablet.eraseStrokes(id, page.id, [s.id], at));
      const fate = fates.get(s.id);
      if (fate) fate.erasedAt = Math.max(fate.erasedAt, at);
      undoThere.push({ id: s.id, bookId: id, pageId: page.id });
      log(`tablet: erase ${s.id}`);
    },
    async () => {
      const undo = undoThere.pop();
      if (!undo) return;
      const ink = tablet.ink(undo.bookId, undo.pageId);
      const deletedAt = ink?.deleted[undo.id];
      const fate = fates.get(undo.id);
      if (!ink || deletedAt === undefined || !fate || !livingNasBooks().includes(undo.bookId)) return;
      if (!tablet.pages(undo.bookId).some((p) => p.id === undo.pageId)) return;
      await nextMillisecond();
      const at = Math.max(Date.now(), deletedAt + 1);
      await tablet.addStrokes(undo.bookId, undo.pageId, [{ ...tablet.newStroke(), id: undo.id, t: at }]);
      fate.liveSince = Math.max(fate.liveSince, at);
      log(`tablet: undo erase ${undo.id}`);
    },
  ];

  // The tablet changes a selection as its own lasso would: new strokes in
  // the file and the old ones marked deleted, or only deleted.
  async function tabletSelectionEdit() {
    const id = pick(livingNasBooks());
    const page = id && pick(tablet.pages(id));
    const ink = id && page ? tablet.ink(id, page.id) : null;
    if (!id || !page || !ink || ink.strokes.length === 0) return;
    const chosen = ink.strokes.filter(() => chance(0.5));
    if (chosen.length === 0) chosen.push(ink.strokes[0]!);
    const op = pick(["move", "resize", "recolour", "delete"] as const)!;
    const at = Date.now();
    const copies =
      op === "delete"
        ? []
        : chosen.map((st) =>
            tablet.newStroke({
              tool: st.tool,
              color: op === "recolour" ? "#2E4057" : st.color,
              w: op === "resize" ? st.w * 1.5 : st.w,
              pts: st.pts.map((p) => (op === "move" ? { ...p, x: p.x + 0.05 } : op === "resize" ? { ...p, x: p.x * 1.5, y: p.y * 1.5 } : p)),
              t: at,
            }),
          );
    const ids = chosen.map((st) => st.id);
    await writeSameSecondMaybe(id, page.id, () => tablet.replaceStrokes(id, page.id, copies, ids, at));
    for (const st of chosen) {
      const fate = fates.get(st.id);
      if (fate) fate.erasedAt = Math.max(fate.erasedAt, at);
    }
    for (const st of copies) fates.set(st.id, { bookId: id, pageId: page.id, liveSince: st.t, erasedAt: 0 });
    log(`tablet: selection ${op} of ${ids.join(",")} on ${page.id}`);
  }
  tabletEdits.push(tabletSelectionEdit, tabletSelectionEdit);

  // A tablet write that lands in the same NAS second as the desktop's last
  // write to that file: the file keeps the time the desktop saw.
  async function writeSameSecondMaybe(bookId: string, pageId: string, write: () => Promise<void>) {
    const file = path.join(server.root, folder, "books", bookId, "ink", `${pageId}.json`);
    const same = lastWrittenInk?.bookId === bookId && lastWrittenInk.pageId === pageId && chance(0.7);
    const before = same && tablet.exists(`books/${bookId}/ink/${pageId}.json`) ? statSync(file).mtime : null;
    await write();
    if (before) {
      utimesSync(file, before, before);
      log(`tablet: that write kept the file time ${before.toISOString()}`);
    }
  }

  async function sync(fault: Fault | null) {
    const requests = 30;
    proxy.arm(fault, 1 + Math.floor(random() * requests));
    server.clearRequests();
    try {
      const result = await desk.sync.runSync(config);
      log(`sync${fault ? ` (${fault})` : ""}: ${JSON.stringify({ ...result, at: undefined })}`);
      return result;
    } catch (failure) {
      log(`sync${fault ? ` (${fault})` : ""} failed: ${String(failure)}`);
      if (!fault) fail(`a clean sync failed: ${String(failure)}`);
      return null;
    } finally {
      proxy.arm(null);
      // A stroke file this sync wrote, for a tablet write in the same second.
      const written = (await server.requests())
        .map((line) => /^PUT \/[^/]+\/books\/([^/]+)\/ink\/([^/]+)\.json /.exec(line))
        .filter((m): m is RegExpExecArray => m !== null)
        .map((m) => ({ bookId: decodeURIComponent(m[1]!), pageId: decodeURIComponent(m[2]!) }));
      lastWrittenInk = pick(written) ?? null;
    }
  }

  const steps = options.steps ?? 12;
  for (let step = 0; step < steps; step++) {
    const edits = 1 + Math.floor(random() * 3);
    for (let k = 0; k < edits; k++) {
      await nextMillisecond();
      await (chance(0.5) ? pick(deskEdits)! : pick(tabletEdits)!)();
    }
    if (chance(0.6)) {
      const roll = random();
      const fault: Fault | null = roll < 0.6 ? null : roll < 0.7 ? "500" : roll < 0.8 ? "507" : roll < 0.9 ? "drop" : "gone";
      await sync(fault);
    }
  }

  // Two clean syncs: afterwards both sides must agree.
  await nextMillisecond();
  const first = await sync(null);
  const second = await sync(null);
  for (const result of [first, second]) {
    const unexpected = result!.errors;
    if (unexpected.length > 0) fail(`clean sync reported errors: ${unexpected.join(" | ")}`);
  }

  // Books: the same on both sides, none of the deleted ones back.
  const localBooks = (await store.listBooks()).map((b) => b.id).sort();
  const nasDeleted = new Set(tablet.deletedIds());
  const localTombs = new Set((await store.listTombstones("book")).map((t) => t.targetId));
  const nasBooks = tablet
    .bookIds()
    .filter((id) => !nasDeleted.has(id) && !localTombs.has(id))
    .sort();
  if (JSON.stringify(localBooks) !== JSON.stringify(nasBooks)) {
    fail(`books differ: here ${localBooks.join(",")} / NAS ${nasBooks.join(",")}`);
  }
  for (const id of deletedBooks) if (localBooks.includes(id)) fail(`deleted book ${id} came back`);

  // Pages and strokes.
  const survivors = new Map<string, Set<string>>();
  for (const bookId of localBooks) {
    const here = (await store.listPages(bookId)).map((p) => p.id);
    const there = tablet.pages(bookId).map((p) => p.id);
    if (JSON.stringify(here) !== JSON.stringify(there)) fail(`pages of ${bookId} differ: ${here} / ${there}`);
    for (const pageId of here) {
      const localIds = (await store.listStrokes(pageId)).map((s) => s.id).sort();
      const nasIds = (tablet.ink(bookId, pageId)?.strokes ?? []).map((s) => s.id).sort();
      if (JSON.stringify(localIds) !== JSON.stringify(nasIds)) {
        fail(`strokes of page ${pageId} differ: here ${localIds} / NAS ${nasIds}`);
      }
      survivors.set(pageId, new Set(localIds));
    }
  }
  for (const [id, fate] of fates) {
    if (!localBooks.includes(fate.bookId) || deletedPagesHere.has(fate.pageId)) continue;
    const onPage = survivors.get(fate.pageId);
    // A page that only the tablet deleted, and this desktop never had, is gone with its strokes.
    if (!onPage) {
      if (!deletedPagesThere.has(fate.pageId) && fate.erasedAt < fate.liveSince) fail(`page ${fate.pageId} was lost`);
      continue;
    }
    const alive = fate.erasedAt < fate.liveSince;
    if (alive && !onPage.has(id)) fail(`stroke ${id} on page ${fate.pageId} was lost`);
    if (!alive && onPage.has(id)) fail(`stroke ${id} erased at ${fate.erasedAt} is back`);
  }
}

export interface ScenariosOptions {
  /** Where the summary, every failure with its scenario's log, and progress go. */
  print?: (text: string) => void;
  /** Print the log of passing scenarios too. */
  verbose?: boolean;
  /** Print a progress line after every this many scenarios. */
  progressEvery?: number;
}

export interface ScenarioFailure {
  seed: number;
  failure: string;
}

/** Runs one scenario per seed, on after a failure; returns the failures, in seed order. */
export async function runScenarios(
  seeds: readonly number[],
  server: DavServer,
  proxy: FaultProxy,
  options: ScenariosOptions = {},
): Promise<ScenarioFailure[]> {
  const print = options.print ?? ((text: string) => console.log(text));
  const failures: ScenarioFailure[] = [];
  for (const [k, seed] of seeds.entries()) {
    const lines: string[] = [];
    try {
      await runScenario(seed, server, proxy, { log: (line) => lines.push(line) });
      if (options.verbose) print(`sync fuzz: seed ${seed}\n  ${lines.join("\n  ")}`);
    } catch (failure) {
      failures.push({ seed, failure: String(failure) });
      print(`sync fuzz: seed ${seed} failed\n  ${lines.join("\n  ")}\n  ${String(failure)}`);
    }
    if (options.progressEvery && (k + 1) % options.progressEvery === 0) {
      print(`${k + 1} scenarios, ${failures.length} failed so far`);
    }
  }
  return failures;
}
