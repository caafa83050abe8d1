// Page pictures drawn before they are needed. pdf.js takes tens of
// milliseconds for a text page, so a turn waits for the drawing unless the
// page is already drawn: after the visible pages are done, the reader draws
// the next spread, then the previous one, into this cache, and the page views
// put the pictures they stop showing here too, so turning back is a swap as
// well. Bounded by count and by pixel bytes, dropped first in first out.

import { recycleCanvas } from "../render";

export const MAX_PICTURES = 6;
export const MAX_PICTURE_BYTES = 192 * 1024 * 1024;

/** What a picture shows: the source, its size as laid out and its drawing resolution. */
export function pictureKey(sourceKey: string, width: number, height: number, resolution: number): string {
  return `${sourceKey}|${Math.round(width)}x${Math.round(height)}@${resolution}`;
}

/** A drawing for the cache: resolves with the picture, or null when it was cancelled on the way. */
export type PictureJob = { key: string; draw: (isCurrent: () => boolean) => Promise<HTMLCanvasElement | null> };

interface Running {
  key: string;
  result: Promise<HTMLCanvasElement | null>;
  /** A page view took it over: it is no longer cancelled, and its picture goes to the view. */
  claimed: boolean;
}

const bytesOf = (canvas: HTMLCanvasElement) => canvas.width * canvas.height * 4;

export class PagePictures {
  private readonly pictures = new Map<string, HTMLCanvasElement>();
  private queue: PictureJob[] = [];
  private running: Running | null = null;
  private generation = 0;
  private visibleDraws = 0;

  constructor(
    private readonly maxCount = MAX_PICTURES,
    private readonly maxBytes = MAX_PICTURE_BYTES,
  ) {}

  get size(): number {
    return this.pictures.size;
  }

  /** True when nothing is being drawn ahead or waiting to be. */
  get idle(): boolean {
    return this.running === null && this.queue.length === 0;
  }

  has(key: string): boolean {
    return this.pictures.has(key);
  }

  /** Takes a finished picture out of the cache (a canvas is shown in one place only). */
  take(key: string): HTMLCanvasElement | undefined {
    const canvas = this.pictures.get(key);
    if (canvas) this.pictures.delete(key);
    return canvas;
  }

  /** The drawing running ahead for `key`, taken over by a view that needs it now. */
  claim(key: string): Promise<HTMLCanvasElement | null> | undefined {
    const running = this.running;
    if (!running || running.key !== key || running.claimed) return undefined;
    running.claimed = true;
    return running.result;
  }

  /** Keeps a picture nobody shows; the oldest go when the cache is over its bounds. */
  put(key: string, canvas: HTMLCanvasElement): void {
    if (this.maxCount <= 0 || bytesOf(canvas) > this.maxBytes) {
      recycleCanvas(canvas);
      return;
    }
    const old = this.pictures.get(key);
    if (old && old !== canvas) recycleCanvas(old);
    this.pictures.delete(key);
    this.pictures.set(key, canvas);
    let bytes = 0;
    for (const c of this.pictures.values()) bytes += bytesOf(c);
    for (const [oldest, c] of this.pictures) {
      if (this.pictures.size <= this.maxCount && bytes <= this.maxBytes) break;
      this.pictures.delete(oldest);
      bytes -= bytesOf(c);
      recycleCanvas(c);
    }
  }

  /** A page view draws what is on screen: drawing ahead waits until it is done. */
  beginVisibleDraw(): () => void {
    this.visibleDraws += 1;
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      this.visibleDraws -= 1;
      this.pump();
    };
  }

  /**
   * What to draw ahead now, in order; replaces the earlier list. A drawing
   * running for a page no longer wanted is cancelled (the user jumped far).
   */
  ahead(jobs: readonly PictureJob[]): void {
    const wanted = jobs.filter((job) => !this.pictures.has(job.key));
    const running = this.running;
    if (running && !running.claimed && !wanted.some((job) => job.key === running.key)) this.cancelRunning();
    this.queue = wanted.filter((job) => job.key !== this.running?.key);
    this.pump();
  }

  /** Drops every picture and stops drawing ahead (the reader closes, or memory runs short). */
  clear(): void {
    this.queue = [];
    this.cancelRunning();
    for (const canvas of this.pictures.values()) recycleCanvas(canvas);
    this.pictures.clear();
  }

  private cancelRunning(): void {
    if (this.running && !this.running.claimed) this.generation += 1;
    this.running = null;
  }

  private pump(): void {
    if (this.running || this.visibleDraws > 0) return;
    const job = this.queue.shift();
    if (!job) return;
    const generation = ++this.generation;
    const isCurrent = () => this.generation === generation || running.claimed;
    const running: Running = { key: job.key, claimed: false, result: Promise.resolve(null) };
    running.result = job.draw(isCurrent).catch((failure: unknown) => {
      // A page that cannot be drawn is drawn again by its view, which shows the failure.
      console.warn("预先绘制失败", failure);
      return null;
    });
    this.running = running;
    void running.result.then((canvas) => {
      const kept = this.running === running;
      if (kept) this.running = null;
      // A cancelled drawing that finished anyway is not wanted (the reader moved on or closed).
      if (canvas && !running.claimed) {
        if (kept) this.put(job.key, canvas);
        else recycleCanvas(canvas);
      }
      this.pump();
    });
  }
}
