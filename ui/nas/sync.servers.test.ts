// The sync engine against real WebDAV servers (Apache mod_dav as Debian ships
// it, and rclone), through the real native dav_fetch, with a test-side tablet
// writing and reading the same NAS tree.

import { readFileSync, statSync, utimesSync } from "node:fs";
import http from "node:http";
import type { AddressInfo } from "node:net";
import path from "node:path";
import { beforeEach, describe, expect, it } from "vitest";
import type { Page } from "../store";
import { davServerStarters } from "../tests/support/davServers";
import { useDavWorld } from "../tests/support/davWorld";
import {
  bookRecord,
  blankPage,
  freshDesk,
  localNotebook,
  nextMillisecond,
  stroke,
  strokeIds,
  uid,
  type Desk,
} from "../tests/support/syncWorld";
import { f32, inkText, Tablet, type TabletInk } from "../tests/support/tablet";
import type { NasConfig } from "./dav";

const fixture = (name: string) => new Uint8Array(readFileSync(path.join(__dirname, "../tests/fixtures", name)));
const PDF = fixture("a.pdf");
const PDF2 = fixture("c.pdf");
const PNG = fixture("b.png");
const JPEG = fixture("d.jpg");
const b64 = (bytes: Uint8Array) => Buffer.from(bytes).toString("base64");
const blobBytes = async (blob: Blob) => new Uint8Array(await blob.arrayBuffer());

describe.each(["apache", "rclone"] as const)("sync with %s", (kind) => {
  const world = useDavWorld(davServerStarters[kind], { proxy: true });
  let desk: Desk;
  let config: NasConfig;
  /** The same library folder, reached through the fault proxy. */
  let viaProxy: NasConfig;
  let tablet: Tablet;

  beforeEach(async () => {
    desk = await freshDesk();
    const folder = uid("lib");
    await world.server.mkdir(folder);
    config = world.server.config(folder);
    viaProxy = { ...config, baseUrl: config.baseUrl.replace(world.server.origin, world.proxy.origin) };
    tablet = new Tablet(world.server, folder);
    // The proxy is shared: whatever an earlier test left set (a failed one
    // included) is cleared before this one.
    world.proxy.arm(null);
    world.proxy.before(null);
    world.proxy.hideLengths(false);
  });

  const sync = () => desk.sync.runSync(config);

  async function pdfBook(title = "论文", assetBytes = PDF) {
    const { store } = desk;
    const asset = uid("asset");
    await store.putAsset({ id: asset, blob: new Blob([assetBytes], { type: "application/pdf" }), mime: "application/pdf", name: "a.pdf", size: assetBytes.length });
    const book = bookRecord({ title, pageCount: 2, coverThumb: `data:image/jpeg;base64,${b64(JPEG)}` });
    const pages: Page[] = [1, 2].map((n, i) => ({ ...blankPage(book.id, i), kind: "pdf", assetId: asset, pdfPage: n, pattern: undefined, width: 612, height: 792 }));
    await store.putBook(book);
    await store.putPages(pages);
    return { book, pages, asset };
  }

  it("fills an empty NAS folder with the three folders and every local book, then settles", async () => {
    const { store } = desk;
    const pdf = await pdfBook();
    const kept = stroke(pdf.pages[0].id, { tool: "highlighter", color: "#E6B800", width: 10 / 3 });
    const erased = stroke(pdf.pages[0].id);
    await store.putStrokes([kept, erased]);
    await store.deleteStrokes([erased.id]);
    const imageAsset = uid("asset");
    await store.putAsset({ id: imageAsset, blob: new Blob([PNG]), mime: "image/png", name: "b.png", size: PNG.length });
    const album = bookRecord({ title: "图片册 1 张", pageCount: 1 });
    const imagePage: Page = { ...blankPage(album.id, 0), kind: "image", assetId: imageAsset, pattern: undefined, width: 64, height: 48 };
    await store.putBook(album);
    await store.putPages([imagePage]);
    const notebook = await localNotebook(store, 2, { title: "空白本" });

    const stages: string[] = [];
    const result = await desk.sync.runSync(config, (p) => stages.push(p.total ? `${p.stage} ${p.current}/${p.total}` : p.stage));
    expect(result.errors).toEqual([]);
    expect(result.uploaded).toBe(3);
    expect(stages[0]).toBe("正在连接 NAS");
    expect(stages[1]).toBe("正在比对书目");
    expect(stages.filter((s) => s.startsWith("上传《")).map((s) => s.slice(-3))).toEqual(["1/3", "2/3", "3/3"]);
    expect(stages.at(-1)).toBe("完成");

    expect(tablet.list("")).toEqual(expect.arrayContaining(["books", "deleted"]));
    expect(tablet.exists("deleted/books")).toBe(true);
    expect(tablet.bookIds().sort()).toEqual([pdf.book.id, album.id, notebook.book.id].sort());

    const dir = `books/${pdf.book.id}`;
    expect(tablet.meta(pdf.book.id)).toMatchObject({ id: pdf.book.id, title: "论文", color: "#8C4A3C", pageCount: 2, sortOrder: 0 });
    expect(tablet.pages(pdf.book.id).map((p) => [p.id, p.kind, p.pdfPage])).toEqual([
      [pdf.pages[0].id, "pdf", 1],
      [pdf.pages[1].id, "pdf", 2],
    ]);
    expect(tablet.readBytes(`${dir}/source.pdf`)).toEqual(PDF);
    expect(tablet.readBytes(`${dir}/cover.jpg`)).toEqual(JPEG);
    const ink = tablet.ink(pdf.book.id, pdf.pages[0].id)!;
    expect(ink.strokes.map((s) => [s.id, s.tool, s.color, s.w])).toEqual([[kept.id, "highlighter", "#E6B800", 10 / 3]]);
    expect(ink.strokes[0].pts).toEqual(kept.points.map((p) => ({ x: f32(p.x), y: f32(p.y), p: f32(p.p) })));
    expect(Object.keys(ink.deleted)).toEqual([erased.id]);
    expect(tablet.exists(`${dir}/ink/${pdf.pages[1].id}.json`)).toBe(false);
    expect(tablet.readBytes(`books/${album.id}/images/${imagePage.id}.bin`)).toEqual(PNG);
    expect(tablet.exists(`books/${notebook.book.id}/ink`)).toBe(true);

    // The first sync after an upload knows no marks: the page with ink is merged
    // once, and the merge is written to the NAS even though it holds nothing new.
    const inkFile = `${dir}/ink/${pdf.pages[0].id}.json`;
    const writtenAt = () => JSON.parse(tablet.readText(inkFile)!).updatedAt as number;
    const uploadedAt = writtenAt();
    await nextMillisecond();
    const second = await sync();
    expect(second).toMatchObject({ uploaded: 0, downloaded: 0, mergedPages: 1, pushedPages: 0, pulledPages: 0, errors: [] });
    expect(writtenAt()).toBeGreaterThan(uploadedAt);
    expect(tablet.ink(pdf.book.id, pdf.pages[0].id)!.strokes.map((s) => s.id)).toEqual([kept.id]);
    if (kind === "apache") world.server.clearRequests();
    const third = await sync();
    expect(desk.nas.summaryText(third)).toBe("已经是最新的");
    if (kind === "apache") {
      // The folder listing, three MKCOLs, two listings; pages.json and the ink listing per book.
      expect(await world.server.requests()).toHaveLength(6 + 2 * 3);
    }
    expect(await store.getMeta("nas.lastSync")).toBe(third.at);
  });

  it("says the configured folder does not exist, and writes nothing", async () => {
    const missing = world.server.config(`${uid("nowhere")}/pennark`);
    await desk.store.putBook(bookRecord());
    await expect(desk.sync.runSync(missing)).rejects.toMatchObject({ name: "FolderMissingError", message: desk.nas.FOLDER_MISSING });
    expect(await desk.store.getMeta("nas.lastSync")).toBeUndefined();
  });

  it("says an address that is a plain web server is not a WebDAV folder", async () => {
    const web = http.createServer((req, res) => {
      req.resume();
      req.on("end", () => {
        res.writeHead(req.method === "MKCOL" ? 405 : req.method === "PUT" ? 201 : 200, { "Content-Type": "text/html" });
        res.end("<!doctype html><title>NAS</title><p>登录");
      });
    });
    await new Promise<void>((resolve) => web.listen(0, "127.0.0.1", resolve));
    try {
      const { port } = web.address() as AddressInfo;
      await localNotebook(desk.store, 1);
      await expect(desk.sync.runSync({ ...config, baseUrl: `127.0.0.1:${port}/pennark` })).rejects.toThrow(/^这个地址答的不是 WebDAV 文件夹（200）$/);
    } finally {
      web.closeAllConnections();
      await new Promise((resolve) => web.close(resolve));
    }
  });

  it("fails with the connection text when nothing answers", async () => {
    const dead = { ...config, baseUrl: "http://127.0.0.1:9/pennark" };
    // The host's sentence, as it is.
    await expect(desk.sync.runSync(dead)).rejects.toThrow(/^连不上这个地址，检查对方是否开着、地址和端口是否正确（.+）$/);
  });

  it("carries deletions both ways and never brings a deleted book back", async () => {
    const { store } = desk;
    const here = await localNotebook(store, 1, { title: "这边删" });
    const there = await localNotebook(store, 1, { title: "那边删" });
    await sync();

    await store.deleteBook(here.book.id);
    await tablet.markDeleted(there.book.id);
    const result = await sync();
    expect(result).toMatchObject({ removed: 1, uploaded: 0, downloaded: 0, errors: [] });
    expect(JSON.parse(tablet.readText(`deleted/books/${here.book.id}.json`)!)).toEqual({ deletedAt: expect.any(Number) });
    expect(tablet.bookIds()).toContain(here.book.id);
    expect(await store.getBook(there.book.id)).toBeUndefined();
    expect(await store.listPages(there.book.id)).toEqual([]);

    const again = await sync();
    expect(again).toMatchObject({ removed: 0, downloaded: 0, uploaded: 0, errors: [] });
    expect((await store.listBooks()).map((b) => b.id)).toEqual([]);
  });

  it("keeps a book, a page and a stroke brought back by a restore, on both sides", async () => {
    const { store } = desk;
    const kept = await localNotebook(store, 2, { title: "留下" });
    const gone = await localNotebook(store, 1, { title: "删了又还原" });
    const ink = stroke(kept.pages[0].id);
    await store.putStrokes([ink]);
    await sync();
    await sync();
    const dump = await store.dumpAll();

    await nextMillisecond();
    await store.deleteBook(gone.book.id);
    await store.removePage(kept.book.id, kept.pages[1].id);
    await store.deleteStrokes([ink.id]);
    await store.restoreAll(dump);

    for (let run = 0; run < 3; run++) expect(await sync()).toMatchObject({ removed: 0, errors: [] });
    expect(tablet.deletedIds()).toEqual([]);
    expect((await store.listBooks()).map((b) => b.id).sort()).toEqual([kept.book.id, gone.book.id].sort());
    expect((await store.listPages(kept.book.id)).map((p) => p.id)).toEqual(kept.pages.map((p) => p.id));
    expect(tablet.pages(kept.book.id).map((p) => p.id)).toEqual(kept.pages.map((p) => p.id));
    expect(await strokeIds(store, kept.pages[0].id)).toEqual([ink.id]);
    expect(tablet.ink(kept.book.id, kept.pages[0].id)!.strokes.map((s) => s.id)).toEqual([ink.id]);
  });

  it("brings back a page whose deletion was undone after a sync had carried it to the NAS", async () => {
    const { store } = desk;
    const { book, pages } = await localNotebook(store, 3, { title: "删了又撤销" });
    const ink = stroke(pages[1].id);
    await store.putStrokes([ink]);
    await sync();
    const removed = await store.removePage(book.id, pages[1].id);
    expect(removed.strokes.map((s) => s.id)).toEqual([ink.id]);
    await sync();
    expect(tablet.pages(book.id).map((p) => p.id)).toEqual([pages[0].id, pages[2].id]);

    await store.restorePage(book.id, removed.page!, removed.strokes, 1);
    expect(await store.listTombstonesOf(book.id)).toEqual([]);
    for (let run = 0; run < 2; run++) expect(await sync()).toMatchObject({ removed: 0, errors: [] });
    expect((await store.listPages(book.id)).map((p) => p.id)).toEqual(pages.map((p) => p.id));
    expect(tablet.pages(book.id).map((p) => p.id)).toEqual(pages.map((p) => p.id));
    expect(await strokeIds(store, pages[1].id)).toEqual([ink.id]);
    expect(tablet.ink(book.id, pages[1].id)!.strokes.map((s) => s.id)).toEqual([ink.id]);
  });

  it.each(["on the tablet", "here"] as const)(
    "keeps a book deleted %s and then restored here from a backup, and withdraws its deletion marker",
    async (where) => {
      const { store } = desk;
      const { book, pages } = await localNotebook(store, 1, { title: "又回来了" });
      await store.putStrokes([stroke(pages[0].id)]);
      await sync();
      await sync();
      const dump = await store.dumpAll();
      if (where === "here") await store.deleteBook(book.id);
      else await tablet.markDeleted(book.id);
      expect(await sync()).toMatchObject({ removed: where === "here" ? 0 : 1, errors: [] });
      expect(tablet.deletedIds()).toEqual([book.id]);
      expect(await store.getBook(book.id)).toBeUndefined();

      await store.restoreAll(dump);
      for (let run = 0; run < 2; run++) expect(await sync()).toMatchObject({ removed: 0, errors: [] });
      expect(tablet.deletedIds()).toEqual([]);
      expect(await store.getBook(book.id)).toBeDefined();
      expect(tablet.pages(book.id).map((p) => p.id)).toEqual([pages[0].id]);
      expect(tablet.ink(book.id, pages[0].id)!.strokes).toHaveLength(1);

      // A later deletion on the tablet still removes it here.
      await tablet.markDeleted(book.id);
      expect(await sync()).toMatchObject({ removed: 1, errors: [] });
      expect(await store.getBook(book.id)).toBeUndefined();
    },
  );

  it("takes a new tablet deletion of a book that came back through the NAS as a deletion", async () => {
    const { store } = desk;
    const { book } = await localNotebook(store, 1);
    await sync();
    await tablet.markDeleted(book.id);
    expect(await sync()).toMatchObject({ removed: 1 });
    await tablet.request("DELETE", `deleted/books/${book.id}.json`);
    expect(await sync()).toMatchObject({ downloaded: 1, errors: [] });
    await tablet.markDeleted(book.id);
    expect(await sync()).toMatchObject({ removed: 1, errors: [] });
    expect(tablet.deletedIds()).toEqual([book.id]);
  });

  it("receives a book written by the tablet", async () => {
    const now = Date.now();
    const ink: TabletInk = {
      strokes: [tablet.newStroke({ t: now - 5 }), tablet.newStroke({ tool: "highlighter", t: now - 9, w: 0.75 })],
      deleted: { gone_1: now - 20 },
    };
    const id = uid("tabbook");
    await tablet.writeBook({
      id,
      title: "平板的书",
      color: "#2E4057",
      sortOrder: 7,
      createdAt: now - 1000,
      updatedAt: now - 500,
      pages: [
        { id: "p1", kind: "pdf", assetId: "asset_tab", pdfPage: 1, pattern: null, width: 612, height: 792 },
        { id: "p2", kind: "pdf", assetId: "asset_tab", pdfPage: 2, pattern: null, width: 612, height: 792 },
        { id: "p3", kind: "image", assetId: "asset_img", pdfPage: null, pattern: null, width: 64, height: 48 },
        { id: "p4", kind: "blank", assetId: null, pdfPage: null, pattern: "grid", width: 794, height: 1123 },
      ],
      pdf: PDF,
      images: { p3: PNG },
      cover: JPEG,
      ink: { p1: ink },
    });
    const stages: string[] = [];
    const result = await desk.sync.runSync(config, (p) => stages.push(p.total ? `${p.stage} ${p.current}/${p.total}` : p.stage));
    expect(result).toMatchObject({ downloaded: 1, errors: [] });
    expect(stages).toEqual(["正在连接 NAS", "正在比对书目", "接收新书 1/1", "完成"]);

    const { store } = desk;
    const book = (await store.getBook(id))!;
    expect(book).toMatchObject({ title: "平板的书", coverColor: "#2E4057", sortOrder: 7, createdAt: now - 1000, updatedAt: now - 500, pageCount: 4, lastPageOrder: 0 });
    expect(book.coverThumb).toBe(`data:image/jpeg;base64,${b64(JPEG)}`);
    const pages = await store.listPages(id);
    expect(pages.map((p) => [p.id, p.order, p.kind, p.assetId, p.pdfPage, p.pattern])).toEqual([
      ["p1", 0, "pdf", "asset_tab", 1, undefined],
      ["p2", 1, "pdf", "asset_tab", 2, undefined],
      ["p3", 2, "image", "asset_img", undefined, undefined],
      ["p4", 3, "blank", undefined, undefined, "grid"],
    ]);
    const pdfAsset = (await store.getAsset("asset_tab"))!;
    expect(pdfAsset).toMatchObject({ mime: "application/pdf", name: "平板的书.pdf", size: PDF.length });
    expect(await blobBytes(pdfAsset.blob)).toEqual(PDF);
    expect(await store.getAsset("asset_img")).toMatchObject({ mime: "image/png", name: "第 3 页", size: PNG.length });
    const local = await store.readPageInk("p1");
    expect(local.strokes.map((s) => s.id)).toEqual([ink.strokes[1].id, ink.strokes[0].id]);
    expect(local.strokes[1].points).toEqual(ink.strokes[0].pts.map((p) => ({ x: f32(p.x), y: f32(p.y), p: f32(p.p) })));
    expect(local.deleted).toEqual({ gone_1: now - 20 });
  });

  it("receives a stroke file's erased stroke as erased, and keeps it so", async () => {
    const now = Date.now();
    const id = uid("erased");
    const gone = tablet.newStroke({ t: now - 50 });
    const kept = tablet.newStroke({ t: now - 40 });
    await tablet.writeBook({
      id,
      title: "擦过",
      color: "#2E4057",
      createdAt: now,
      updatedAt: now,
      pages: [{ id: "p1", kind: "blank", pattern: "ruled", width: 794, height: 1123 }],
      ink: { p1: { strokes: [gone, kept], deleted: { [gone.id]: now - 10 } } },
    });
    await sync();
    expect(await strokeIds(desk.store, "p1")).toEqual([kept.id]);
    await sync();
    expect(tablet.ink(id, "p1")!.strokes.map((s) => s.id)).toEqual([kept.id]);
    expect(await strokeIds(desk.store, "p1")).toEqual([kept.id]);
  });

  it("merges pages added on each side and exchanges ink one way, the other way and both ways", async () => {
    const { store } = desk;
    const { book, pages } = await localNotebook(store, 3);
    const first = stroke(pages[0].id);
    const shared = stroke(pages[0].id);
    const onTwoBefore = stroke(pages[1].id);
    await store.putStrokes([first, shared, onTwoBefore]);
    await sync();
    await sync();

    // NAS side: a new page at the end, a stroke on page 2, a stroke on page 1.
    const tabletPages = tablet.pages(book.id);
    await tablet.writePages(book.id, [...tabletPages, { id: "tab_page", kind: "blank", pattern: "ruled", width: 794, height: 1123 }]);
    const onTwo = tablet.newStroke();
    await tablet.addStrokes(book.id, pages[1].id, [onTwo]);
    const onOne = tablet.newStroke();
    await tablet.addStrokes(book.id, pages[0].id, [onOne]);
    // This side: a new page, a stroke on page 3, a stroke on page 1 and an erase there.
    await nextMillisecond();
    const localPage = blankPage(book.id, 3);
    await store.putPages([localPage]);
    const onThree = stroke(pages[2].id);
    const mine = stroke(pages[0].id);
    await store.putStrokes([onThree, mine]);
    await store.deleteStrokes([shared.id]);

    const stages: string[] = [];
    const result = await desk.sync.runSync(config, (p) => stages.push(p.total ? `${p.stage} ${p.current}/${p.total}` : p.stage));
    expect(stages).toContain("同步《笔记》 1/1");
    expect(result).toMatchObject({ mergedPages: 1, pushedPages: 1, pulledPages: 1, errors: [] });
    const order = (await store.listPages(book.id)).map((p) => p.id);
    expect(order).toHaveLength(5);
    expect(order.slice(0, 3)).toEqual(pages.map((p) => p.id));
    expect(tablet.pages(book.id).map((p) => p.id)).toEqual(order);
    expect(tablet.meta(book.id)).toMatchObject({ pageCount: 5 });
    expect(await strokeIds(store, pages[1].id)).toEqual([onTwoBefore.id, onTwo.id].sort());
    expect(tablet.ink(book.id, pages[2].id)!.strokes.map((s) => s.id)).toEqual([onThree.id]);
    // Page 1 changed on both sides: both now hold the merge.
    const want = [first.id, mine.id, onOne.id].sort();
    expect(await strokeIds(store, pages[0].id)).toEqual(want);
    expect(tablet.ink(book.id, pages[0].id)!.strokes.map((s) => s.id).sort()).toEqual(want);
    expect(Object.keys(tablet.ink(book.id, pages[0].id)!.deleted)).toEqual([shared.id]);

    const settled = await sync();
    expect(settled).toMatchObject({ mergedPages: 0, pushedPages: 0, pulledPages: 0, errors: [] });
  });

  it("sends a page order changed here to the NAS", async () => {
    const { store } = desk;
    const { book, pages } = await localNotebook(store, 3);
    await store.putStrokes([stroke(pages[2].id)]);
    await sync();
    await sync();

    await store.movePage(book.id, pages[2].id, 0);
    const moved = [pages[2].id, pages[0].id, pages[1].id];
    const result = await sync();
    expect(result).toMatchObject({ mergedPages: 0, pushedPages: 0, pulledPages: 0, errors: [] });
    expect(tablet.pages(book.id).map((p) => [p.id, p.order])).toEqual(moved.map((id, order) => [id, order]));
    expect((await store.listPages(book.id)).map((p) => p.id)).toEqual(moved);
    expect(tablet.ink(book.id, pages[2].id)!.strokes).toHaveLength(1);
    if (kind === "apache") world.server.clearRequests();
    await sync();
    if (kind === "apache") expect((await world.server.requests()).filter((line) => line.startsWith("PUT "))).toEqual([]);
  });

  it("keeps an undone erase on either side against the other side's older copy of the stroke", async () => {
    const { store } = desk;
    const { book, pages } = await localNotebook(store, 2);
    const mine = stroke(pages[0].id);
    await store.putStrokes([mine]);
    await sync();
    const theirs = tablet.newStroke();
    await tablet.addStrokes(book.id, pages[1].id, [theirs]);
    await sync();
    await sync();

    // Here: erase, then undo, which brings the stroke back with a later time.
    await nextMillisecond();
    await store.deleteStrokes([mine.id]);
    await nextMillisecond();
    const restoredAt = Date.now();
    await store.putStrokes([{ ...mine, createdAt: restoredAt }]);
    // There: the same with the tablet's stroke.
    await nextMillisecond();
    await tablet.eraseStrokes(book.id, pages[1].id, [theirs.id]);
    await nextMillisecond();
    const tabletRestoredAt = Date.now();
    await tablet.addStrokes(book.id, pages[1].id, [{ ...theirs, t: tabletRestoredAt }]);

    expect((await sync()).errors).toEqual([]);
    expect(await strokeIds(store, pages[0].id)).toEqual([mine.id]);
    expect(tablet.ink(book.id, pages[0].id)!.strokes.map((s) => [s.id, s.t])).toEqual([[mine.id, restoredAt]]);
    // The tablet's undo arrives with its time, so this side's copy outlives the erase it holds too.
    expect((await store.listStrokes(pages[1].id)).map((s) => [s.id, s.createdAt])).toEqual([[theirs.id, tabletRestoredAt]]);
    const ink = await store.readPageInk(pages[1].id);
    expect(desk.nas.mergePageInk(ink, { strokes: [], deleted: {} }).strokes.map((s) => s.id)).toEqual([theirs.id]);
  });

  it("sends the whole book again when the NAS page list is not JSON, keeping the tablet's ink", async () => {
    const { store } = desk;
    const { book, pages } = await localNotebook(store, 2);
    await store.putStrokes([stroke(pages[0].id)]);
    await sync();
    const tabletStroke = tablet.newStroke();
    await tablet.addStrokes(book.id, pages[0].id, [tabletStroke]);
    await tablet.put(`books/${book.id}/pages.json`, "{not json");

    const result = await sync();
    expect(result).toMatchObject({ pushedPages: 2, errors: [] });
    expect(tablet.pages(book.id).map((p) => p.id)).toEqual(pages.map((p) => p.id));
    expect(tablet.ink(book.id, pages[0].id)!.strokes.map((s) => s.id)).toContain(tabletStroke.id);
    expect(await strokeIds(store, pages[0].id)).toContain(tabletStroke.id);
  });

  it("refuses books with two PDFs or no pages, with their texts, and sends the rest", async () => {
    const { store } = desk;
    const two = await pdfBook("两份");
    const other = uid("asset");
    await store.putAsset({ id: other, blob: new Blob([PDF2]), mime: "application/pdf", name: "c.pdf", size: PDF2.length });
    await store.putPages([{ ...two.pages[0], id: uid("page"), order: 2, assetId: other }]);
    const empty = bookRecord({ title: "空书" });
    await store.putBook(empty);
    const fine = await localNotebook(store, 1, { title: "好书" });

    const result = await sync();
    expect(result.uploaded).toBe(1);
    expect(result.errors.sort()).toEqual(
      [`上传《两份》失败：${desk.nas.SEVERAL_PDFS_TEXT}`, "上传《空书》失败：这本书还没有页"].sort(),
    );
    expect(tablet.bookIds()).toEqual([fine.book.id]);
  });

  it("refuses NAS ids that would address other files, and goes on", async () => {
    const now = Date.now();
    const base = { title: "t", color: "#2E4057", createdAt: now, updatedAt: now };
    const page = { kind: "blank" as const, pattern: "ruled", width: 794, height: 1123 };
    await tablet.writeBook({ ...base, id: "bad\\name", pages: [{ id: "p", ...page }] });
    await tablet.writeBook({ ...base, id: uid("dots"), pages: [{ id: "..", ...page }] });
    const good = uid("good");
    await tablet.writeBook({ ...base, id: good, pages: [{ id: "p", ...page }] });
    const { store } = desk;
    const { book } = await localNotebook(store, 1, { title: "已同步" });

    const first = await sync();
    expect(first.downloaded).toBe(1);
    expect(first.errors).toHaveLength(2);
    expect(first.errors).toContain(`接收《bad\\name》失败：${desk.nas.unsafeNasIdText("bad\\name")}`);
    expect(first.errors.some((e) => e.endsWith(desk.nas.unsafeNasIdText("..")))).toBe(true);
    expect(await store.getBook(good)).toBeDefined();

    // A page id with a separator in the list of a book on both sides.
    const before = await store.listPages(book.id);
    await tablet.writePages(book.id, [...tablet.pages(book.id), { id: "../../escape", ...page }]);
    const second = await sync();
    expect(second.errors).toContain(`同步《已同步》失败：${desk.nas.unsafeNasIdText("../../escape")}`);
    expect(await store.listPages(book.id)).toEqual(before);
  });

  it("creates a missing ink folder before the first stroke file", async () => {
    const now = Date.now();
    const id = uid("noink");
    await tablet.writeBook({
      id,
      title: "没有 ink",
      color: "#2E4057",
      createdAt: now,
      updatedAt: now,
      pages: [{ id: "p1", kind: "blank", pattern: "ruled", width: 794, height: 1123 }],
      withoutInkFolder: true,
      cover: new Uint8Array(0),
    });
    await sync();
    expect(tablet.exists(`books/${id}/ink`)).toBe(false);
    // An empty cover file is no picture.
    expect((await desk.store.getBook(id))!.coverThumb).toBeUndefined();
    await desk.store.putStrokes([stroke("p1")]);
    const result = await sync();
    expect(result).toMatchObject({ pushedPages: 1, errors: [] });
    expect(tablet.ink(id, "p1")!.strokes).toHaveLength(1);
  });

  it("never overwrites a tablet write from the same second, and pulls it without a local change", async () => {
    const { store } = desk;
    const { book, pages } = await localNotebook(store, 2);
    const pageId = pages[0].id;
    await store.putStrokes([stroke(pageId)]);
    await sync();
    await sync();

    // The tablet writes and its file keeps the time the NAS reported at our last sync.
    const file = path.join(tablet.server.root, tablet.folder, "books", book.id, "ink", `${pageId}.json`);
    const sameSecond = async (write: () => Promise<void>) => {
      const { mtime } = statSync(file);
      await write();
      utimesSync(file, mtime, mtime);
    };
    const a = tablet.newStroke();
    await sameSecond(() => tablet.addStrokes(book.id, pageId, [a]));
    await nextMillisecond();
    const mine = stroke(pageId);
    await store.putStrokes([mine]);
    const pushed = await sync();
    expect(pushed.errors).toEqual([]);
    expect(tablet.ink(book.id, pageId)!.strokes.map((s) => s.id)).toEqual(expect.arrayContaining([a.id, mine.id]));
    expect(await strokeIds(store, pageId)).toContain(a.id);

    const b = tablet.newStroke();
    await sameSecond(() => tablet.addStrokes(book.id, pageId, [b]));
    const pulled = await sync();
    expect(pulled).toMatchObject({ pulledPages: 1, errors: [] });
    expect(await strokeIds(store, pageId)).toContain(b.id);
  });

  it("costs no stroke-file request for unchanged pages on a server that reports no file lengths", async () => {
    const { store } = desk;
    const { pages } = await localNotebook(store, 2);
    await store.putStrokes([stroke(pages[0].id), stroke(pages[1].id)]);
    world.proxy.hideLengths(true);
    await desk.sync.runSync(viaProxy);
    await desk.sync.runSync(viaProxy);
    // From here on only the settled run's requests are kept.
    world.proxy.arm(null);
    expect(await desk.sync.runSync(viaProxy)).toMatchObject({ mergedPages: 0, pushedPages: 0, pulledPages: 0, errors: [] });
    expect(world.proxy.requests().filter((line) => /\/ink\/.+\.json$/.test(line))).toEqual([]);
  });

  it("pushes strokes and erases made here after ink from a tablet whose clock runs an hour ahead", async () => {
    const { store } = desk;
    const { book, pages } = await localNotebook(store, 1);
    const pageId = pages[0].id;
    await store.putStrokes([stroke(pageId)]);
    await sync();
    await sync();
    await tablet.addStrokes(book.id, pageId, [tablet.newStroke({ t: Date.now() + 3_600_000 })]);
    expect(await sync()).toMatchObject({ pulledPages: 1, errors: [] });

    const mine = stroke(pageId);
    await store.putStrokes([mine]);
    expect(await sync()).toMatchObject({ pushedPages: 1, errors: [] });
    expect(tablet.ink(book.id, pageId)!.strokes.map((s) => s.id)).toContain(mine.id);
    await store.deleteStrokes([mine.id]);
    expect(await sync()).toMatchObject({ pushedPages: 1, errors: [] });
    expect(Object.keys(tablet.ink(book.id, pageId)!.deleted)).toContain(mine.id);
  });

  it("leaves a stroke file that does not read as it is, and merges it once it reads", async () => {
    const { store } = desk;
    const { book, pages } = await localNotebook(store, 2, { title: "坏文件" });
    await store.putStrokes([stroke(pages[0].id), stroke(pages[1].id)]);
    await sync();
    await sync();
    const file = `books/${book.id}/ink/${pages[0].id}.json`;
    const half = tablet.readText(file)!.slice(0, 40);
    await tablet.put(file, half);
    await nextMillisecond();
    const here = [stroke(pages[0].id), stroke(pages[1].id)];
    await store.putStrokes(here);

    const refused = await sync();
    expect(refused.errors).toEqual(["同步《坏文件》失败：NAS 上第 1 页的笔迹文件读不出来，这一页先不同步"]);
    expect(tablet.readText(file)).toBe(half);
    expect(tablet.ink(book.id, pages[1].id)!.strokes.map((s) => s.id)).toContain(here[1].id);

    // The tablet finishes its write (with a byte-order mark, as some writers put one).
    const theirs = tablet.newStroke();
    await tablet.put(file, "\uFEFF" + inkText(pages[0].id, { strokes: [theirs], deleted: {} }));
    expect((await sync()).errors).toEqual([]);
    const both = tablet.ink(book.id, pages[0].id)!.strokes.map((s) => s.id);
    expect(both).toEqual(expect.arrayContaining([theirs.id, here[0].id]));
    expect(await strokeIds(store, pages[0].id)).toContain(theirs.id);
  });

  it("pulls a tablet rewrite that lands while this run syncs the book, also one that only recolours a stroke", async () => {
    const { store } = desk;
    const { book, pages } = await localNotebook(store, 2);
    await sync();
    const theirs = tablet.newStroke({ color: "#8C4A3C" });
    await tablet.addStrokes(book.id, pages[1].id, [theirs]);
    await sync();
    await sync();

    await store.putStrokes([stroke(pages[0].id)]);
    const inkFolder = `/books/${book.id}/ink/`;
    let pushed = false;
    let rewritten = false;
    world.proxy.before(async (line) => {
      if (line.startsWith("PUT ") && line.includes(`${inkFolder}${pages[0].id}.json`)) pushed = true;
      if (!pushed || rewritten || !(line.startsWith("PROPFIND ") && line.endsWith(inkFolder))) return;
      rewritten = true;
      // In a later second than the file's last write, so its time moves; its length does not.
      await new Promise((r) => setTimeout(r, 1000 - (Date.now() % 1000) + 20));
      const ink = tablet.ink(book.id, pages[1].id)!;
      await tablet.writeInk(book.id, pages[1].id, { ...ink, strokes: ink.strokes.map((s) => ({ ...s, color: "#8C4A3D" })) });
    });
    expect(await desk.sync.runSync(viaProxy)).toMatchObject({ pushedPages: 1, errors: [] });
    expect(rewritten).toBe(true);
    expect(await sync()).toMatchObject({ pulledPages: 1, errors: [] });
    expect((await store.listStrokes(pages[1].id)).map((s) => s.color)).toEqual(["#8C4A3D"]);
  });

  it("sends the files a rewritten page list needs, and refuses a second PDF while still syncing ink", async () => {
    const { store } = desk;
    const { book, pages } = await localNotebook(store, 1, { title: "追加" });
    await sync();

    const image = uid("asset");
    await store.putAsset({ id: image, blob: new Blob([PNG]), mime: "image/png", name: "b.png", size: PNG.length });
    const pdf = uid("asset");
    await store.putAsset({ id: pdf, blob: new Blob([PDF]), mime: "application/pdf", name: "a.pdf", size: PDF.length });
    const imagePage: Page = { ...blankPage(book.id, 1), kind: "image", assetId: image, pattern: undefined };
    const pdfPage: Page = { ...blankPage(book.id, 2), kind: "pdf", assetId: pdf, pdfPage: 1, pattern: undefined };
    await store.putPages([imagePage, pdfPage]);
    const added = await sync();
    expect(added.errors).toEqual([]);
    expect(tablet.pages(book.id).map((p) => p.id)).toEqual([pages[0].id, imagePage.id, pdfPage.id]);
    expect(tablet.readBytes(`books/${book.id}/images/${imagePage.id}.bin`)).toEqual(PNG);
    expect(tablet.readBytes(`books/${book.id}/source.pdf`)).toEqual(PDF);

    const second = uid("asset");
    await store.putAsset({ id: second, blob: new Blob([PDF2]), mime: "application/pdf", name: "c.pdf", size: PDF2.length });
    await store.putPages([{ ...blankPage(book.id, 3), kind: "pdf", assetId: second, pdfPage: 1, pattern: undefined }]);
    await nextMillisecond();
    const ink = stroke(pages[0].id);
    await store.putStrokes([ink]);
    const refused = await sync();
    expect(refused.errors).toEqual([`同步《追加》失败：${desk.nas.SEVERAL_PDFS_TEXT}`]);
    expect(tablet.pages(book.id)).toHaveLength(3);
    expect(tablet.readBytes(`books/${book.id}/source.pdf`)).toEqual(PDF);
    expect(tablet.ink(book.id, pages[0].id)!.strokes.map((s) => s.id)).toEqual([ink.id]);
  });

  it("finishes an upload that was cut off midway on the next run", async () => {
    const { book } = await pdfBook("断了");
    world.proxy.arm("gone", 1, /^PUT .*\/source\.pdf$/);
    const cut = await desk.sync.runSync(viaProxy);
    // The NAS went away: the run stops there, with one text, and its time is not taken as the last sync.
    expect(cut.uploaded).toBe(0);
    expect(cut.errors).toEqual([]);
    expect(cut.stopped).toMatch(/^连接中途断开了（.+）$/);
    expect(await desk.store.getMeta("nas.lastSync")).toBeUndefined();
    expect(tablet.exists(`books/${book.id}/pages.json`)).toBe(false);

    const rerun = await sync();
    expect(rerun.errors).toEqual([]);
    expect(tablet.readBytes(`books/${book.id}/source.pdf`)).toEqual(PDF);
    expect(tablet.pages(book.id)).toHaveLength(2);
  });

  it("reports PDF pages the tablet added whose source.pdf the NAS lacks", async () => {
    const { store } = desk;
    const { book } = await localNotebook(store, 1, { title: "缺 PDF" });
    await sync();
    const pdfPage = { kind: "pdf" as const, assetId: "asset_nowhere", pdfPage: 1, pattern: null, width: 612, height: 792 };
    await tablet.writePages(book.id, [...tablet.pages(book.id), { id: "tp1", ...pdfPage }]);
    expect((await sync()).errors).toEqual(["同步《缺 PDF》失败：PDF 下载失败"]);
    expect((await store.listPages(book.id)).map((p) => p.id)).toContain("tp1");
  });

  it("sends a stroke file again that was removed from the NAS", async () => {
    const { store } = desk;
    const { book, pages } = await localNotebook(store, 1);
    const mine = stroke(pages[0].id);
    await store.putStrokes([mine]);
    await sync();
    await sync();
    await tablet.request("DELETE", `books/${book.id}/ink/${pages[0].id}.json`);
    expect(await sync()).toMatchObject({ pushedPages: 1, errors: [] });
    expect(tablet.ink(book.id, pages[0].id)!.strokes.map((s) => s.id)).toEqual([mine.id]);
  });

  it("writes the book meta again on the next run when its write failed after a page was added", async () => {
    const { store } = desk;
    const { book } = await localNotebook(store, 1, { title: "加页" });
    await sync();
    await store.putPages([blankPage(book.id, 1)]);
    world.proxy.arm("507", 1, /^PUT .*\/meta\.json$/);
    const failed = await desk.sync.runSync(viaProxy);
    expect(failed.errors).toEqual([`同步《加页》失败：${desk.nas.davStatusMessage(507, "上传文件")}`]);
    expect((await sync()).errors).toEqual([]);
    expect(tablet.meta(book.id)).toMatchObject({ pageCount: 2 });
    expect(tablet.pages(book.id)).toHaveLength(2);
  });

  it("fetches the NAS's PDF for PDF pages the tablet added to a notebook", async () => {
    const { store } = desk;
    const { book } = await localNotebook(store, 1, { title: "加了 PDF" });
    await sync();
    await tablet.put(`books/${book.id}/source.pdf`, PDF, "application/pdf");
    const pdfPage = { kind: "pdf" as const, assetId: "asset_from_tablet", pattern: null, width: 612, height: 792 };
    await tablet.writePages(book.id, [...tablet.pages(book.id), { id: "tp1", pdfPage: 1, ...pdfPage }, { id: "tp2", pdfPage: 2, ...pdfPage }]);
    const result = await sync();
    expect(result.errors).toEqual([]);
    expect((await store.listPages(book.id)).map((p) => p.id).slice(1)).toEqual(["tp1", "tp2"]);
    const asset = (await store.getAsset("asset_from_tablet"))!;
    expect(asset).toMatchObject({ mime: "application/pdf", name: "加了 PDF.pdf", size: PDF.length });
    expect(await blobBytes(asset.blob)).toEqual(PDF);
  });
});
