// Ways a sync could lose or break handwriting that a user can run into: a
// book folder copied on the NAS, a listing that does not read, edits made
// while a sync runs, a tablet clock running ahead, values on the NAS that do
// not fit the file tables. Against Apache through the real dav_fetch, with
// the test-side tablet writing the same tree.

import { cpSync, statSync, utimesSync } from "node:fs";
import path from "node:path";
import { beforeEach, describe, expect, it } from "vitest";
import { startApache } from "../tests/support/davServers";
import { useDavWorld } from "../tests/support/davWorld";
import { blankPage, freshDesk, localNotebook, stroke, strokeIds, uid, type Desk } from "../tests/support/syncWorld";
import { Tablet, type TabletStroke } from "../tests/support/tablet";
import type { NasConfig } from "./dav";

const world = useDavWorld(startApache, { proxy: true });
let desk: Desk;
let config: NasConfig;
let folder: string;
let tablet: Tablet;

beforeEach(async () => {
  desk = await freshDesk();
  folder = uid("lib");
  await world.server.mkdir(folder);
  config = { ...world.server.config(folder), baseUrl: `${world.proxy.origin}/${folder}` };
  tablet = new Tablet(world.server, folder);
  world.proxy.arm(null);
  world.proxy.before(null);
  world.proxy.rewrite(null);
});

const sync = () => desk.sync.runSync(config);
const nasStrokeIds = (bookId: string, pageId: string) => (tablet.ink(bookId, pageId)?.strokes ?? []).map((s) => s.id).sort();

/** A local notebook of `pages` pages with one stroke on its first page, synced once. */
async function syncedBook(pages = 1, title = "日记") {
  const made = await localNotebook(desk.store, pages, { title });
  const first = stroke(made.pages[0]!.id);
  await desk.store.putStrokes([first]);
  expect((await sync()).errors).toEqual([]);
  return { ...made, first };
}

describe("a book folder copied on the NAS", () => {
  it("is refused, naming both books, and the original keeps its pages and unsynced strokes", async () => {
    const { book, pages, first } = await syncedBook(2);
    const copyId = `${book.id} - 副本`;
    cpSync(path.join(world.server.root, folder, "books", book.id), path.join(world.server.root, folder, "books", copyId), { recursive: true });
    const unsynced = stroke(pages[0]!.id);
    await desk.store.putStrokes([unsynced]);

    for (let run = 0; run < 2; run++) {
      const result = await sync();
      expect(result.errors).toEqual([`接收《${copyId}》失败：它的页面和《日记》的页面编号相同，像是 NAS 上复制出来的文件夹，已跳过`]);
    }
    expect((await desk.store.listBooks()).map((b) => b.id)).toEqual([book.id]);
    expect((await desk.store.listPages(book.id)).map((p) => p.id)).toEqual(pages.map((p) => p.id));
    expect(await strokeIds(desk.store, pages[0]!.id)).toEqual([first.id, unsynced.id].sort());
    expect(await desk.store.listTombstones()).toEqual([]);
    expect(nasStrokeIds(book.id, pages[0]!.id)).toEqual([first.id, unsynced.id].sort());
  });

  it("whose pages are new but whose strokes are another page's is refused too, with nothing of it stored", async () => {
    const { book, pages, first } = await syncedBook();
    const copyId = uid("copy");
    const ink = tablet.ink(book.id, pages[0]!.id)!;
    await tablet.writeBook({
      id: copyId,
      title: "副本",
      color: "#2E4057",
      createdAt: 1,
      updatedAt: 1,
      pages: [{ id: uid("page"), kind: "blank", pattern: "ruled", width: 794, height: 1123 }],
    });
    await tablet.writeInk(copyId, tablet.pages(copyId)[0]!.id, ink);

    const result = await sync();
    expect(result.errors).toEqual([`接收《${copyId}》失败：它的笔迹和《日记》的笔迹编号相同，像是 NAS 上复制出来的文件夹，已跳过`]);
    expect((await desk.store.listBooks()).map((b) => b.id)).toEqual([book.id]);
    expect(await strokeIds(desk.store, pages[0]!.id)).toEqual([first.id]);
  });
});

describe("a listing that does not read", () => {
  const raw207 = (answer: { status: number; body: string }) => ({ status: 207, body: answer.body.replace("</D:multistatus>", "<D:response><D:href>a&b</D:href></D:response></D:multistatus>") });
  const notFound = () => ({ status: 404, body: "" });
  const withoutOwn = (answer: { status: number; body: string }) => ({
    status: 207,
    body: answer.body.replace(/<D:response[^]*?<\/D:response>/, ""),
  });

  it.each([
    ["a 207 that is not well-formed", raw207, "NAS 返回的目录列表读不出来"],
    ["a 404 for the folder just made", notFound, "列出目录失败：路径不存在（404）"],
    ["a listing without the folder's own entry", withoutOwn, "NAS 返回的目录列表里没有这个目录本身"],
  ])("%s stops the run and nothing is sent over the NAS", async (_what, change, text) => {
    const { book, pages, first } = await syncedBook();
    const theirs = tablet.newStroke();
    await tablet.addStrokes(book.id, pages[0]!.id, [theirs]);
    const pagesBefore = tablet.readText(`books/${book.id}/pages.json`);

    for (const listing of [/^PROPFIND \/[^/]+\/books\/$/, /^PROPFIND \/[^/]+\/deleted\/books\/$/]) {
      world.proxy.rewrite(listing, change);
      await expect(sync()).rejects.toThrow(text);
      world.proxy.rewrite(null);
    }
    expect(tablet.readText(`books/${book.id}/pages.json`)).toBe(pagesBefore);
    expect(nasStrokeIds(book.id, pages[0]!.id)).toEqual([first.id, theirs.id].sort());
    expect((await sync()).errors).toEqual([]);
    expect(await strokeIds(desk.store, pages[0]!.id)).toEqual([first.id, theirs.id].sort());
  });

  it("a book folder missing from the listing is merged with, not written over", async () => {
    const { book, pages, first } = await syncedBook();
    const theirs = tablet.newStroke();
    await tablet.addStrokes(book.id, pages[0]!.id, [theirs]);
    // The books listing, well-formed, without the book in it.
    let hidden = false;
    world.proxy.rewrite(/^PROPFIND \/[^/]+\/books\/$/, (answer) => ({
      status: 207,
      body: answer.body.replace(/<D:response\b[^]*?<\/D:response>/g, (entry) => {
        if (!entry.includes(`/${book.id}/`)) return entry;
        hidden = true;
        return "";
      }),
    }));
    const result = await sync();
    world.proxy.rewrite(null);
    expect(hidden).toBe(true);
    expect(result.errors).toEqual([]);
    expect(result.uploaded).toBe(0);
    expect(nasStrokeIds(book.id, pages[0]!.id)).toEqual([first.id, theirs.id].sort());
    expect(await strokeIds(desk.store, pages[0]!.id)).toEqual([first.id, theirs.id].sort());
  });
});

describe("edits made while a sync runs", () => {
  it("stay, and go out with the next sync", async () => {
    const { book, pages, first } = await syncedBook(2);
    const theirs = tablet.newStroke();
    await tablet.addStrokes(book.id, pages[0]!.id, [theirs]);
    const meanwhile = stroke(pages[0]!.id);
    const added = blankPage(book.id, 2);
    let edited = false;
    // Once the sync has read this page's stroke file, before it writes the merge.
    world.proxy.before(async (line) => {
      if (edited || !line.startsWith(`GET /${folder}/books/${book.id}/ink/${pages[0]!.id}.json`)) return;
      edited = true;
      await desk.store.putStrokes([meanwhile]);
      await desk.store.insertPages(book.id, 2, [added]);
    });
    expect((await sync()).errors).toEqual([]);
    world.proxy.before(null);
    expect(edited).toBe(true);
    const all = [first.id, theirs.id, meanwhile.id].sort();
    expect(await strokeIds(desk.store, pages[0]!.id)).toEqual(all);
    expect((await desk.store.listPages(book.id)).map((p) => p.id)).toEqual([...pages.map((p) => p.id), added.id]);

    expect((await sync()).errors).toEqual([]);
    expect(nasStrokeIds(book.id, pages[0]!.id)).toEqual(all);
    expect(tablet.pages(book.id).map((p) => p.id)).toEqual([...pages.map((p) => p.id), added.id]);
  });

  it("a second start while one runs is refused", async () => {
    await localNotebook(desk.store, 1);
    const running = sync();
    await expect(sync()).rejects.toThrow("同步已经在进行");
    expect((await running).errors).toEqual([]);
    expect(desk.sync.syncRunning()).toBe(false);
  });
});

describe("a tablet clock running ahead", () => {
  it("cannot bring back a stroke erased here", async () => {
    const { book, pages } = await syncedBook();
    const ahead = tablet.newStroke({ t: Date.now() + 2 * 60_000 });
    await tablet.addStrokes(book.id, pages[0]!.id, [ahead]);
    await sync();
    expect(await strokeIds(desk.store, pages[0]!.id)).toContain(ahead.id);
    await desk.store.deleteStrokes([ahead.id]);
    for (let run = 0; run < 2; run++) expect((await sync()).errors).toEqual([]);
    expect(await strokeIds(desk.store, pages[0]!.id)).not.toContain(ahead.id);
    expect(nasStrokeIds(book.id, pages[0]!.id)).not.toContain(ahead.id);
  });
});

describe("values on the NAS that do not fit the file tables", () => {
  it.each([
    ["pdfPage", { kind: "pdf", assetId: "a1", pdfPage: "1" }],
    ["assetId", { kind: "image", assetId: 7 }],
    ["pattern", { kind: "blank", pattern: ["ruled"] }],
  ])("a page with a wrong-typed %s is refused with the book's error, and nothing of the book is stored", async (key, fields) => {
    const id = uid("tabbook");
    const page = { id: uid("page"), order: 0, width: 794, height: 1123, ...fields };
    await tablet.writeBook({ id, title: "平板", color: "#2E4057", createdAt: 1, updatedAt: 1, pages: [] });
    // Written by hand: the tablet's own writer would give the fields their types.
    await tablet.put(`books/${id}/pages.json`, JSON.stringify({ bookId: id, pages: [page] }));
    const result = await sync();
    expect(result.errors).toEqual([expect.stringMatching(new RegExp(`^接收《${id}》失败：pages.json 里页面 \\S+ 的 ${key} 是 .*，不符合格式$`))]);
    expect(await desk.store.listBooks()).toEqual([]);
  });

  it("a point that is not a finite number is dropped, a stroke left without points too, and the run says so", async () => {
    const { book, pages, first } = await syncedBook();
    const halfBad: TabletStroke = tablet.newStroke({ pts: [{ x: 0.1, y: 0.2, p: NaN }, { x: 0.3, y: 0.4, p: 0.5 }] });
    const allBad: TabletStroke = tablet.newStroke({ pts: [{ x: Infinity, y: 0.2, p: 0.5 }] });
    await tablet.addStrokes(book.id, pages[0]!.id, [halfBad, allBad]);
    const result = await sync();
    expect(result.errors).toEqual([]);
    expect(result.dropped).toBe(3);
    expect(desk.nas.summaryText(result)).toContain("NAS 上有 3 处笔迹数据无效，已略过");
    const stored = await desk.store.listStrokes(pages[0]!.id);
    expect(stored.map((s) => s.id).sort()).toEqual([first.id, halfBad.id].sort());
    expect(stored.flatMap((s) => s.points).every((p) => [p.x, p.y, p.p].every(Number.isFinite))).toBe(true);
  });
});

describe("a library synced by an older version", () => {
  it("syncs on from the maps it kept, reading no stroke file that did not change", async () => {
    const { pages } = await syncedBook(3);
    expect((await sync()).errors).toEqual([]);
    // What an older version left: marks, lengths and prints in three maps.
    const records = (await desk.store.getMeta<Record<string, { mtime: number; stamp: number; size: number; print: string }>>("nas.pageRecords"))!;
    const entries = Object.entries(records);
    await desk.store.setMeta("nas.pageMarks", Object.fromEntries(entries.map(([id, r]) => [id, [r.mtime, r.stamp]])));
    await desk.store.setMeta("nas.pageSizes", Object.fromEntries(entries.map(([id, r]) => [id, r.size])));
    await desk.store.setMeta("nas.pagePrints", Object.fromEntries(entries.map(([id, r]) => [id, r.print])));
    await desk.store.setMeta("nas.pageRecords", undefined);

    world.server.clearRequests();
    const result = await sync();
    expect(desk.nas.summaryText(result)).toBe("已经是最新的");
    expect((await world.server.requests()).filter((line) => / \/[^ ]+\/ink\/[^ /]+\.json /.test(line))).toEqual([]);
    expect(await desk.store.getMeta("nas.pageMarks")).toBeUndefined();
    expect(Object.keys((await desk.store.getMeta<object>("nas.pageRecords"))!)).toEqual([pages[0]!.id]);
  });
});

describe("a tablet write in the same second as ours", () => {
  it("is seen even when it leaves the file's length as it was", async () => {
    // A stroke erased and brought back here: its file lists it and its deletion.
    const { book, pages } = await localNotebook(desk.store, 1);
    const pageId = pages[0]!.id;
    const first = stroke(pageId);
    await desk.store.putStrokes([first]);
    await desk.store.deleteStrokes([first.id]);
    const erasedAt = (await desk.store.readPageInk(pageId)).deleted[first.id]!;
    await desk.store.putStrokes([{ ...first, createdAt: erasedAt + 1 }]);
    // The first sync after an upload reads every stroke file anyway; the second leaves marks.
    for (let run = 0; run < 2; run++) expect((await sync()).errors).toEqual([]);
    const file = path.join(world.server.root, folder, "books", book.id, "ink", `${pageId}.json`);
    const before = statSync(file);

    // The tablet erases it again and draws one of the same shape, in the same second.
    const ink = tablet.ink(book.id, pageId)!;
    const other = { ...ink.strokes[0]!, id: first.id.replace(/.$/, (c) => (c === "x" ? "y" : "x")) };
    await tablet.writeInk(book.id, pageId, { strokes: [other], deleted: { [first.id]: erasedAt + 2 } });
    // Later within the second our write landed in.
    const ms = before.mtimeMs % 1000 < 999 ? Math.floor(before.mtimeMs) + 1 : Math.floor(before.mtimeMs) - 1;
    utimesSync(file, ms / 1000, ms / 1000);
    expect(statSync(file).size).toBe(before.size);

    expect((await sync()).errors).toEqual([]);
    expect(await strokeIds(desk.store, pageId)).toEqual([other.id]);
  });
});
