// Seeded random scenarios of two devices sharing one NAS library: this
// desktop (the real store and engine) and the test-side tablet, each making
// random edits, with syncs in between, some of them spoiled by a fault or cut
// off midway. After two clean syncs both sides must hold the same books, pages
// and strokes; no stroke that no side deleted may be missing, and no deleted
// book may be back.

import { rmSync, statSync, utimesSync } from "node:fs";
import path from "node:path";
import type { SyncResult } from "../../nas";
import type { DavServer } from "./davServers";
import type { Fault, FaultProxy } from "./faultProxy";
import { MemoryNas, type MemoryFault } from "./memoryNas";
import { blankPage, freshDesk, localNotebook, nextMillisecond, stroke, uid, type StoreModule } from "./syncWorld";
import { Tablet, type TabletPage } from "./tablet";

/** Where a scenario runs: the desktop's store and engine, a tablet, and a NAS with faults. */
export interface FuzzWorld {
  store: StoreModule;
  tablet: Tablet;
  /** One run of the desktop's sync. */
  runSync(): Promise<SyncResult>;
  /** The faults a spoiled sync draws from. */
  faults: readonly string[];
  arm(fault: string | null, at: number): void;
  /** Forgets the requests seen so far. */
  clearRequests(): void;
  /** Pages whose stroke file the requests since the last clear wrote. */
  writtenInk(): Promise<{ bookId: string; pageId: string }[]>;
  /** Runs a tablet write of a page's stroke file and gives the file back the time it had before. */
  keepingFileTime(bookId: string, pageId: string, write: () => Promise<void>): Promise<boolean>;
  /** Runs the hook before each request of the desktop's sync is answered; null to stop. */
  duringRequests(hook: ((line: string) => Promise<void>) | null): void;
  /** Copies a book folder on the NAS, as a file manager does; removes one. */
  copyBook(from: string, to: string): void;
  removeBook(id: string): void;
  /** Until the clock has moved on. */
  tick(): Promise<void>;
}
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

/** A library on a real server behind the fault proxy, a fresh store and fresh modules: the real bridge end to end. */
export async function serverWorld(server: DavServer, proxy: FaultProxy): Promise<FuzzWorld> {
  const desk = await freshDesk();
  const folder = uid("fuzz");
  await server.mkdir(folder);
  const config = { ...server.config(folder), baseUrl: `${proxy.origin}/${folder}` };
  const tablet = new Tablet(server, folder);
  const disk = (...parts: string[]) => path.join(server.root, folder, ...parts);
  return {
    store: desk.store,
    tablet,
    runSync: () => desk.sync.runSync(config),
    faults: ["500", "507", "drop", "gone"],
    arm: (fault, at) => proxy.arm(fault as Fault | null, at),
    clearRequests: () => server.clearRequests(),
    writtenInk: async () =>
      (await server.requests())
        .map((line) => /^PUT \/[^/]+\/books\/([^/]+)\/ink\/([^/]+)\.json /.exec(line))
        .filter((m): m is RegExpExecArray => m !== null)
        .map((m) => ({ bookId: decodeURIComponent(m[1]!), pageId: decodeURIComponent(m[2]!) })),
    async keepingFileTime(bookId, pageId, write) {
      const file = disk("books", bookId, "ink", `${pageId}.json`);
      const before = tablet.exists(`books/${bookId}/ink/${pageId}.json`) ? statSync(file).mtime : null;
      await write();
      if (before) utimesSync(file, before, before);
      return before !== null;
    },
    duringRequests: (hook) => proxy.before(hook),
    copyBook: (from, to) => tablet.copyFolder(`books/${from}`, `books/${to}`),
    removeBook: (id) => rmSync(disk("books", id), { recursive: true, force: true }),
    tick: nextMillisecond,
  };
}

/** The tablet's side of a MemoryNas: the same file tables, written straight into the memory tree. */
class MemoryTablet extends Tablet {
  constructor(private readonly nas: MemoryNas) {
    super({ kind: "apache", origin: "", user: "", password: "", root: "", config: () => nas.config, mkdir: async () => {}, requests: async () => [], clearRequests: () => {}, stop: async () => {} }, "");
  }
  override async request(method: string, rel: string, body?: string | Uint8Array): Promise<number> {
    const path = rel.replace(/^\/+|\/+$/g, "");
    if (method === "MKCOL") return this.nas.mkcol(path);
    if (method === "PUT" && body !== undefined && this.nas.put(path, body)) return 201;
    throw new Error(`tablet ${method} ${rel}: refused`);
  }
  override exists(rel: string) {
    return this.nas.exists(rel);
  }
  override readText(rel: string) {
    return this.nas.readText(rel);
  }
  override list(rel: string) {
    return this.nas.list(rel);
  }
  override copyFolder(from: string, to: string) {
    this.nas.copyFolder(from, to);
  }
}

/**
 * A library held in memory, answering the real client through the host's
 * request command, and the store on fake-indexeddb emptied for each scenario;
 * the clock is the test's, moved on by each step.
 */
export async function memoryWorld(store: StoreModule, sync: typeof import("../../nas/sync"), dav: typeof import("../../nas/dav")): Promise<FuzzWorld> {
  await emptyStore(store);
  // Tags that change with every write, as Apache's do. With tags that follow
  // only the second and the length (nginx, lighttpd), a tablet write in the
  // same second as ours that keeps the length stays unseen until the page
  // changes again ("second" shows it).
  const nas = new MemoryNas({ etag: (process.env.SYNC_FUZZ_ETAG as "every-write" | "second" | "none" | undefined) ?? "every-write" });
  nas.install();
  const tablet = new MemoryTablet(nas);
  const faults: MemoryFault[] = ["500", "507", "drop", "gone", "malformed", "empty-listing", "listing-404"];
  return {
    store,
    tablet,
    runSync: () => sync.runSync(nas.config, undefined, { store, dav: dav.davClient }),
    faults,
    arm: (fault, at) => nas.arm(fault as MemoryFault | null, at),
    clearRequests: () => {
      nas.requests = [];
    },
    writtenInk: async () =>
      nas.requests
        .map((line) => /^PUT \/books\/([^/]+)\/ink\/([^/]+)\.json$/.exec(line))
        .filter((m): m is RegExpExecArray => m !== null)
        .map((m) => ({ bookId: m[1]!, pageId: m[2]! })),
    async keepingFileTime(bookId, pageId, write) {
      const file = `books/${bookId}/ink/${pageId}.json`;
      const before = nas.files.get(file)?.mtime;
      await write();
      if (before !== undefined) nas.keepTime(file, before);
      return before !== undefined;
    },
    duringRequests: (hook) => {
      nas.before = hook;
    },
    copyBook: (from, to) => nas.copyFolder(`books/${from}`, `books/${to}`),
    removeBook: (id) => nas.removeTree(`books/${id}`),
    tick: async () => {
      // Steps of up to a second and a half: writes land in the same second now and then.
      const { vi } = await import("vitest");
      vi.setSystemTime(Date.now() + 1 + Math.floor(Math.random() * 1500));
    },
  };
}

async function emptyStore(store: StoreModule): Promise<void> {
  const db = await store.openLibraryDb();
  const names = ["books", "pages", "assets", "strokes", "meta", "tombstones"] as const;
  const tx = db.transaction([...names], "readwrite");
  await Promise.all([...names.map((name) => tx.objectStore(name).clear()), tx.done]);
}

/** Runs one scenario; throws with the seed in the message when an invariant breaks. */
export async function runScenario(seed: number, world: FuzzWorld, options: ScenarioOptions = {}): Promise<void> {
  const random = rng(seed);
  const pick = <T>(items: readonly T[]): T | undefined =>
    items.length === 0 ? undefined : items[Math.floor(random() * items.length)];
  const chance = (p: number) => random() < p;
  const log = options.log ?? (() => {});
  const { store, tablet } = world;
  // The tablet's clock, off from this one by up to ten minutes either way.
  const off = new Set((process.env.SYNC_FUZZ_WITHOUT ?? "").split(",").filter(Boolean));
  const skew = chance(0.3) && !off.has("skew") ? Math.round((random() * 2 - 1) * 600_000) : 0;
  if (skew) log(`tablet: clock off by ${skew} ms`);
  const tabletNow = () => Date.now() + skew;
  const copies = new Set<string>();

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

  // The tablet leaves copied folders alone: they are the user's mistake on the NAS, not books.
  const livingNasBooks = () =>
    tablet.bookIds().filter((id) => !copies.has(id) && !tablet.deletedIds().includes(id) && tablet.exists(`books/${id}/pages.json`));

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
      const stamps = await store.deleteStrokes([s.id]);
      const fate = fates.get(s.id);
      if (fate) fate.erasedAt = Math.max(fate.erasedAt, stamps.get(s.id) ?? Date.now());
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
      await world.tick();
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
      // As stamped: an erase comes after the stroke's own time, which a tablet clock may have put ahead.
      const { deleted } = await store.readPageInk(pageId);
      for (const s of list) {
        const fate = fates.get(s.id);
        if (fate && !present.has(s.id)) fate.erasedAt = Math.max(fate.erasedAt, deleted[s.id] ?? after);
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
      const s = tablet.newStroke({ t: tabletNow() });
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
      // Now and then a point that is not a number: it is dropped, the stroke kept.
      const s = tablet.newStroke({ t: tabletNow() });
      const poisoned = chance(0.1) && !off.has("poison");
      if (poisoned) s.pts = [...s.pts, { x: NaN, y: 0.5, p: 0.5 }];
      await writeSameSecondMaybe(id, page.id, () => tablet.addStrokes(id, page.id, [s]));
      fates.set(s.id, { bookId: id, pageId: page.id, liveSince: s.t, erasedAt: 0 });
      log(`tablet: draw ${s.id}${poisoned ? " with a point that is not a number" : ""}`);
    }),
    async () => {
      const id = pick(livingNasBooks());
      const page = id && pick(tablet.pages(id));
      const ink = id && page ? tablet.ink(id, page.id) : null;
      const s = ink && pick(ink.strokes);
      if (!id || !page || !s) return;
      const at = tabletNow();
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
      await world.tick();
      const at = Math.max(tabletNow(), deletedAt + 1);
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
    const at = tabletNow();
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

  // A book folder copied in a file manager: refused by the desktop until it is gone again.
  tabletEdits.push(async () => {
    if (!chance(0.3) || off.has("copy")) return;
    // Of a book this desktop has too: the copy reuses the ids of a book it knows.
    const here = new Set((await store.listBooks()).map((b) => b.id));
    const id = pick(livingNasBooks().filter((b) => here.has(b)));
    if (!id) return;
    const copy = `${id} - 副本`;
    if (tablet.exists(`books/${copy}`)) return;
    world.copyBook(id, copy);
    copies.add(copy);
    log(`tablet: copy book ${id} to ${copy}`);
  });

  // Edits on the desktop while a sync talks to the NAS.
  const duringSync = [deskEdits[5]!, deskEdits[6]!, deskEdits[8]!, deskEdits[2]!];

  // A tablet write that lands in the same NAS second as the desktop's last
  // write to that file: the file keeps the time the desktop saw.
  async function writeSameSecondMaybe(bookId: string, pageId: string, write: () => Promise<void>) {
    const same = lastWrittenInk?.bookId === bookId && lastWrittenInk.pageId === pageId && chance(0.7);
    if (!same) return write();
    if (await world.keepingFileTime(bookId, pageId, write)) log("tablet: that write kept the file time");
  }

  async function sync(fault: string | null, interleave = false) {
    const requests = 30;
    world.arm(fault, 1 + Math.floor(random() * requests));
    world.clearRequests();
    if (interleave) {
      world.duringRequests(async () => {
        if (!chance(0.1)) return;
        await world.tick();
        await pick(duringSync)!();
      });
    }
    try {
      const result = await world.runSync();
      log(`sync${fault ? ` (${fault})` : ""}: ${JSON.stringify({ ...result, at: undefined })}`);
      return result;
    } catch (failure) {
      log(`sync${fault ? ` (${fault})` : ""} failed: ${String(failure)}`);
      if (!fault) fail(`a clean sync failed: ${String(failure)}`);
      return null;
    } finally {
      world.arm(null, 1);
      world.duringRequests(null);
      // A stroke file this sync wrote, for a tablet write in the same second.
      lastWrittenInk = pick(await world.writtenInk()) ?? null;
    }
  }

  const steps = options.steps ?? 12;
  for (let step = 0; step < steps; step++) {
    const edits = 1 + Math.floor(random() * 3);
    for (let k = 0; k < edits; k++) {
      await world.tick();
      await (chance(0.5) ? pick(deskEdits)! : pick(tabletEdits)!)();
    }
    if (chance(0.6)) {
      const fault = chance(0.6) ? null : pick(world.faults)!;
      await sync(fault && off.has(fault) ? null : fault, chance(0.3) && !off.has("interleave"));
    }
  }

  // The copies are removed (the user saw the error); then two clean syncs: afterwards both sides must agree.
  for (const copy of copies) world.removeBook(copy);
  await world.tick();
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
  // A copy may become a book once no book here holds its ids any more (the original was deleted), never beside it.
  for (const copy of copies) {
    if (localBooks.includes(copy) && localBooks.includes(copy.replace(/ - 副本$/, ""))) fail(`the copied folder ${copy} became a book beside its original`);
  }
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
  world: () => Promise<FuzzWorld>,
  options: ScenariosOptions = {},
): Promise<ScenarioFailure[]> {
  const print = options.print ?? ((text: string) => console.log(text));
  const failures: ScenarioFailure[] = [];
  for (const [k, seed] of seeds.entries()) {
    const lines: string[] = [];
    try {
      await runScenario(seed, await world(), { log: (line) => lines.push(line) });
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
