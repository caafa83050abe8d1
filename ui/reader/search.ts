// Search through a book's PDF pages. The scan starts at the page shown and
// runs to the end, then from the start, so the first match after the reader's
// place shows first; the count and the current match's number settle once
// every page has been read. A few pages are asked of the text worker at a
// time, so the worker never waits on the page layer.

import type { Page } from "../store";
import { pdfPageText, type PageText } from "../render";
import type { AssetLoader } from "./assets";
import { findAll, normalize, normalizeQuery, rawText } from "./find";

export interface SearchMatch {
  /** Index of the book page. */
  page: number;
  /** Start and end in the page's normalised text. */
  start: number;
  end: number;
}

export interface SearchState {
  query: string;
  /** All matches found so far, in book order. */
  matches: SearchMatch[];
  /** Index into `matches` of the one shown, or −1. */
  current: number;
  /** Book pages read so far, and the book's page count. */
  scanned: number;
  total: number;
  done: boolean;
}

export type PageTextReader = (page: Page) => Promise<PageText | null>;

/** The text of a book page: its PDF page's text, none for images and ruled pages. */
export function bookPageText(loadAsset: AssetLoader): PageTextReader {
  return async (page) => {
    if (page.kind !== "pdf" || !page.assetId || !page.pdfPage) return null;
    const asset = await loadAsset(page.assetId);
    return asset ? pdfPageText(asset.id, asset.blob, page.pdfPage) : null;
  };
}

// Enough pages asked for at once to keep every text worker busy.
const IN_FLIGHT = 9;
// Matching yields to input and drawing after this long on the main thread.
const SLICE_MS = 8;
// The progress line and the count follow the scan this often: a change for
// every page read would lay the reader out again a thousand times.
const PROGRESS_MS = 50;

// The normalised text of each page read, so that a new query only matches.
const normalized = new WeakMap<PageText, string>();
function normalizedText(text: PageText): string {
  let found = normalized.get(text);
  if (found === undefined) {
    found = normalize(rawText(text).raw).text;
    normalized.set(text, found);
  }
  return found;
}

const yieldToInput = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

export const EMPTY_SEARCH: SearchState = { query: "", matches: [], current: -1, scanned: 0, total: 0, done: true };

export class BookSearch {
  private generation = 0;
  private warming = 0;
  private progressTimer: ReturnType<typeof setTimeout> | null = null;
  /** Pages read since the state last changed. */
  private pending: { byPage: Map<number, SearchMatch[]>; scanned: number } | null = null;
  state: SearchState = EMPTY_SEARCH;

  constructor(
    private readonly readText: PageTextReader,
    /** Called on every change; `moved` when the current match changed and its page should be shown. */
    private readonly changed: (state: SearchState, moved: boolean) => void,
  ) {}

  /** Starts a new search (the old one stops) from book page `from`. */
  run(query: string, pages: readonly Page[], from: number): void {
    const generation = ++this.generation;
    const needle = normalizeQuery(query);
    if (!needle) {
      this.set({ ...EMPTY_SEARCH, query }, false);
      return;
    }
    const order = [...pages.keys()].slice(from).concat([...pages.keys()].slice(0, from));
    const byPage = new Map<number, SearchMatch[]>();
    this.set({ query, matches: [], current: -1, scanned: 0, total: pages.length, done: pages.length === 0 }, false);
    // Pages are asked for a few ahead and taken in order, so matches arrive in reading order.
    const read = (index: number) =>
      this.readText(pages[index]!).catch((failure: unknown) => {
        // A search given up (a new query, the book closed) has no reader for it.
        if (generation === this.generation) console.warn("页面文字读取失败", failure);
        return null;
      });
    const ahead: Promise<PageText | null>[] = order.slice(0, IN_FLIGHT).map(read);
    void (async () => {
      let sliceStart = performance.now();
      for (let n = 0; n < order.length; n++) {
        const text = await ahead[n]!;
        if (generation !== this.generation) return;
        if (performance.now() - sliceStart > SLICE_MS) {
          await yieldToInput();
          if (generation !== this.generation) return;
          sliceStart = performance.now();
        }
        if (n + IN_FLIGHT < order.length) ahead.push(read(order[n + IN_FLIGHT]!));
        const index = order[n]!;
        const found = text ? findAll(normalizedText(text), needle) : [];
        if (found.length > 0) byPage.set(index, found.map((start) => ({ page: index, start, end: start + needle.length })));
        this.merge(byPage, found.length > 0 ? index : -1, n + 1);
      }
    })();
  }

  /**
   * Reads the book's text ahead, from page `from` on, while the user is still
   * typing: a search then finds most pages already read.
   */
  warm(pages: readonly Page[], from: number): void {
    const warming = ++this.warming;
    const order = [...pages.keys()].slice(from).concat([...pages.keys()].slice(0, from));
    let next = 0;
    const take = async (): Promise<void> => {
      while (next < order.length && warming === this.warming) {
        const text = await this.readText(pages[order[next++]!]!).catch(() => null);
        // Normalised as it comes, so a search then only matches.
        if (text) normalizedText(text);
      }
    };
    for (let i = 0; i < IN_FLIGHT; i++) void take();
  }

  /** Moves to the next (+1) or previous (−1) match, round the book. */
  step(direction: 1 | -1): void {
    const { matches, current } = this.state;
    if (matches.length === 0) return;
    const to = current < 0 ? 0 : (current + direction + matches.length) % matches.length;
    this.set({ ...this.state, current: to }, true);
  }

  stop(): void {
    this.generation += 1;
    this.warming += 1;
    this.set(EMPTY_SEARCH, false);
  }

  private merge(byPage: Map<number, SearchMatch[]>, foundOn: number, scanned: number): void {
    const first = this.state.current < 0 && foundOn >= 0;
    if (!first && scanned < this.state.total) {
      // Only the progress and the count change: shown a little later, with every page read meanwhile.
      this.pending = { byPage, scanned };
      this.progressTimer ??= setTimeout(() => {
        this.progressTimer = null;
        if (this.pending) this.publish(this.pending.byPage, -1, this.pending.scanned);
      }, PROGRESS_MS);
      return;
    }
    this.publish(byPage, foundOn, scanned);
  }

  private publish(byPage: Map<number, SearchMatch[]>, foundOn: number, scanned: number): void {
    const before = this.state;
    const shown = before.current >= 0 ? before.matches[before.current] : undefined;
    const matches = [...byPage.keys()].sort((a, b) => a - b).flatMap((page) => byPage.get(page)!);
    let current = shown ? matches.findIndex((m) => m.page === shown.page && m.start === shown.start) : -1;
    let moved = false;
    if (current < 0 && foundOn >= 0) {
      // The first match found, the nearest after the reader's place.
      current = matches.findIndex((m) => m.page === foundOn);
      moved = true;
    }
    this.set({ ...before, matches, current, scanned, done: scanned === before.total }, moved);
  }

  private set(state: SearchState, moved: boolean): void {
    if (this.progressTimer !== null) clearTimeout(this.progressTimer);
    this.progressTimer = null;
    this.pending = null;
    this.state = state;
    this.changed(state, moved);
  }
}

/** "第 2 / 15 处", or what the bar says while nothing is found yet. */
export function searchCounter(state: SearchState): string {
  if (!state.query.trim()) return "";
  if (state.matches.length === 0) return state.done ? "没有找到" : "";
  return `第 ${state.current + 1} / ${state.matches.length} 处`;
}

export function searchProgress(state: SearchState): string | null {
  return state.done ? null : `正在搜索 ${state.scanned} / ${state.total} 页`;
}
