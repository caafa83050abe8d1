// The steps of a sync run for one page's ink: read both sides, ask the
// planners, write what they say.

import type { Page, PageInk } from "../store";
import type { DavEntry } from "./dav";
import { inkStamp } from "./formats";
import { hasInk, inkPrint, planInkExchange, readRemoteInkText, revivedInk, type InkWrites, type RemoteInk } from "./inkPlan";
import { planPage, type PageOutcome, type PageRecord } from "./plan";
import { inkPath, type Ctx, type Tally } from "./sides";
import { copiedFolderText } from "./syncLogic";

/** The page's ink as it stands here, with strokes a restored backup brought back stamped after their erase. */
export async function liveLocalInk(ctx: Ctx, pageId: string): Promise<PageInk> {
  const ink = await ctx.store.readPageInk(pageId);
  const back = revivedInk(ink, Date.now());
  if (!back) return ink;
  await ctx.store.writePageInk(pageId, back, ink);
  return back;
}

/** The page's stroke file; none when there is no such file. Values left out as not valid are counted. */
export async function readRemoteInk(ctx: Ctx, folder: string, pageId: string, tally?: Tally): Promise<RemoteInk | null> {
  const text = await ctx.dav.readText(ctx.config, inkPath(folder, pageId));
  if (text === null) return null;
  const read = readRemoteInkText(text, pageId);
  if (read.kind === "ink" && tally) tally.dropped += read.dropped;
  return read;
}

// Stroke ids are library-wide keys, like page ids: a stroke file that reuses
// another local page's stroke ids (a copied book folder) is refused before
// anything of it is written.
export async function refuseForeignStrokes(ctx: Ctx, pageId: string, remote: RemoteInk | null, local?: PageInk): Promise<void> {
  if (remote?.kind !== "ink") return;
  const known = new Set(local?.strokes.map((s) => s.id));
  const foreign = await ctx.store.foreignStrokes(pageId, remote.ink.strokes.map((s) => s.id).filter((id) => !known.has(id)));
  if (foreign.size === 0) return;
  const page = await ctx.store.getPage([...foreign.values()][0]!);
  const owner = page && (await ctx.store.getBook(page.bookId));
  throw new Error(copiedFolderText("笔迹", owner?.title ?? page?.bookId ?? [...foreign.values()][0]!));
}

/**
 * Stores a merge over this device's ink as it was read (`local`), in one
 * store transaction that keeps what was drawn or erased here since.
 */
export async function storeInk(ctx: Ctx, pageId: string, writes: InkWrites, local: PageInk): Promise<void> {
  if (writes.store) await ctx.store.writePageInk(pageId, writes.store, local);
}

/** One book's ink exchange under way: its folder, the stroke files as listed, what the run wrote. */
export interface InkRun {
  folder: string;
  files: Map<string, DavEntry>;
  /** A tablet may write a book without its ink folder; stroke files need it. */
  inkFolderReady: boolean;
  tally: Tally;
}

/** Carries out the page plan for one page: reads, merges and writes as it says, re-checking what it read. */
export async function syncPageInk(ctx: Ctx, run: InkRun, page: Page, record: PageRecord | undefined): Promise<PageOutcome> {
  const local = await liveLocalInk(ctx, page.id);
  const stamp = inkStamp(local);
  const print = inkPrint(local);
  const plan = planPage({ file: run.files.get(page.id), record, localStamp: stamp, localPrint: print, hasInk: hasInk(local) });
  if (plan.action === "skip") return { action: "skip", stamp, print };

  // A stroke file is never replaced without merging what it holds now: its
  // time has one-second resolution, so a same-second tablet write can hide
  // behind an unchanged time. Reading costs one request per changed page.
  const remote = plan.read ? await readRemoteInk(ctx, run.folder, page.id, run.tally) : null;
  await refuseForeignStrokes(ctx, page.id, remote, local);
  const exchange = planInkExchange(page.id, plan.action, local, remote);
  const outcome: PageOutcome = { action: exchange.action, stamp: exchange.stamp, print: exchange.print };
  if (exchange.size !== undefined) outcome.size = exchange.size;
  if (exchange.unreadable) return { ...outcome, unreadable: true };
  await storeInk(ctx, page.id, exchange, local);
  if (exchange.send !== undefined) {
    if (!run.inkFolderReady) {
      await ctx.dav.mkcol(ctx.config, `${run.folder}/ink`);
      run.inkFolderReady = true;
    }
    await ctx.dav.writeText(ctx.config, inkPath(run.folder, page.id), exchange.send);
    outcome.written = true;
  }
  return outcome;
}
