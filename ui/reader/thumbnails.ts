// Small pictures of pages for the page manager's strip: the background and the
// ink, drawn on demand, a bounded number kept.

import { assetIdOf, sourceOf, sourceKey, type Page, type Stroke } from "../store";
import { rendererFor } from "../render";
import { PAGE_SCALE, paintCommittedStrokes } from "../ink";
import type { AssetLoader } from "./assets";

/** The card's inner box (the 92 × 130 card less its 2 px border). */
export const THUMB_BOX = { width: 88, height: 126 } as const;

/** The drawn size of a page inside the card: the page's proportions, fitted. */
export function thumbSize(page: Pick<Page, "width" | "height">): { width: number; height: number } {
  const w = page.width > 0 ? page.width : 1;
  const h = page.height > 0 ? page.height : 1;
  const scale = Math.min(THUMB_BOX.width / w, THUMB_BOX.height / h);
  return { width: Math.max(1, Math.round(w * scale)), height: Math.max(1, Math.round(h * scale)) };
}

interface Entry {
  source: string;
  /** The reader's list, or null while the page's ink is only in the database. */
  strokes: readonly Stroke[] | null;
  picture: Promise<HTMLCanvasElement | null>;
}

/**
 * Thumbnails of one open book. An entry is reused while the page's source and
 * its stroke list (replaced, never changed in place, on every ink edit) stay
 * the same; a page whose ink the reader has not loaded is drawn with its stored
 * strokes; at most `limit` are kept, the least recently asked for go first.
 * Drawing runs two at a time so a fast scroll does not start a hundred renders.
 */
export class ThumbnailCache {
  private readonly entries = new Map<string, Entry>();
  private running = 0;
  private readonly waiting: (() => void)[] = [];

  constructor(
    private readonly loadAsset: AssetLoader,
    private readonly strokesOf: (pageId: string) => readonly Stroke[] | null,
    private readonly storedStrokes: (pageId: string) => Promise<readonly Stroke[]>,
    readonly limit = 60,
    private readonly resolution = Math.min(2, globalThis.devicePixelRatio || 1),
  ) {}

  get size(): number {
    return this.entries.size;
  }

  /** The page's picture, or null when its background cannot be drawn. */
  picture(page: Page): Promise<HTMLCanvasElement | null> {
    const source = sourceOf(page);
    const key = source ? sourceKey(source) : "";
    const strokes = this.strokesOf(page.id);
    const known = this.entries.get(page.id);
    if (known && known.source === key && known.strokes === strokes) {
      // Most recently used last.
      this.entries.delete(page.id);
      this.entries.set(page.id, known);
      return known.picture;
    }
    const picture = this.draw(page, strokes);
    this.entries.delete(page.id);
    this.entries.set(page.id, { source: key, strokes, picture });
    // A failed draw is forgotten, unless a newer one has taken its place.
    picture.catch(() => {
      if (this.entries.get(page.id)?.picture === picture) this.entries.delete(page.id);
    });
    while (this.entries.size > this.limit) {
      const oldest = this.entries.keys().next().value as string;
      this.entries.delete(oldest);
    }
    return picture;
  }

  private async slot(): Promise<void> {
    if (this.running < 2) {
      this.running++;
      return;
    }
    await new Promise<void>((resolve) => this.waiting.push(resolve));
    this.running++;
  }

  private release(): void {
    this.running--;
    this.waiting.shift()?.();
  }

  private async draw(page: Page, loaded: readonly Stroke[] | null): Promise<HTMLCanvasElement | null> {
    const source = sourceOf(page);
    if (!source) return null;
    await this.slot();
    try {
      const { width, height } = thumbSize(page);
      const assetId = assetIdOf(source);
      const [asset, strokes] = await Promise.all([
        assetId ? this.loadAsset(assetId) : undefined,
        loaded ?? this.storedStrokes(page.id),
      ]);
      const canvas = document.createElement("canvas");
      try {
        await rendererFor(source).draw(source, asset, { canvas, width, height, dpr: this.resolution });
      } catch {
        return null;
      }
      const ctx = canvas.getContext("2d");
      if (!ctx) return null;
      // The renderer may size the canvas by the page's own proportions.
      const shownWidth = canvas.width / this.resolution;
      ctx.setTransform(this.resolution, 0, 0, this.resolution, 0, 0);
      paintCommittedStrokes(ctx, strokes, shownWidth / PAGE_SCALE);
      return canvas;
    } finally {
      this.release();
    }
  }
}
