// The ink writes of one library, stored in the order they were made, one
// after the other, whichever opening of a book made them. A write that fails
// stays first in the queue and is tried again, a little later and whenever a
// new write comes. The queue outlives the reader that filled it: a book opened
// again while the last opening's writes wait reads its pages through them, and
// its own writes come after them, so nothing it does is undone by an older
// write landing late.
// Work that rewrites the library under the queues (a restore) holds them:
// it starts only once nothing waits, and writes made meanwhile wait for its end.

import { keepOpenUntil, whenClosing } from "../host";
import type { Stroke } from "../store";

/** The database operations ink edits write through. */
export interface InkEditStore {
  putStrokes(strokes: Stroke[]): Promise<void>;
  deleteStrokes(strokeIds: string[]): Promise<unknown>;
  /** Stores new strokes and erases others at once, so no moment holds neither. */
  replaceStrokes?(strokes: Stroke[], strokeIds: string[]): Promise<unknown>;
}

/** One write of a page's ink, with what it does for anyone reading the page before it is stored. */
export interface InkWrite {
  readonly pageId: string;
  /** The records the write stores, as the page shows them. */
  readonly puts: readonly Stroke[];
  /** The strokes the write erases. */
  readonly erases: readonly string[];
  readonly op: (store: InkEditStore) => Promise<void>;
}

interface QueuedWrite extends InkWrite {
  cancelled: boolean;
  /** Stored: one under way when it was cancelled may still finish. */
  stored: boolean;
}

const RETRY_MS = 2000;
const MAX_RETRY_MS = 30_000;

/** What the page holds once `writes` are stored over `strokes`. */
export function foldWrites(strokes: readonly Stroke[], writes: readonly InkWrite[]): Stroke[] {
  let list = strokes.slice();
  for (const write of writes) {
    const gone = new Set([...write.erases, ...write.puts.map((s) => s.id)]);
    list = [...list.filter((s) => !gone.has(s.id)), ...write.puts];
  }
  return list;
}

export class InkWriteQueue {
  private readonly queue: QueuedWrite[] = [];
  private readonly listeners = new Set<() => void>();
  private writes: Promise<void> = Promise.resolve();
  private writing = false;
  private failing = false;
  private readonly firstRetryMs: number;
  private retryMs: number;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  /** Withdraws the try at closing time that a failed or held write waits with. */
  private closingTry: (() => void) | null = null;

  constructor(
    private readonly store: InkEditStore,
    retryMs = RETRY_MS,
  ) {
    this.firstRetryMs = retryMs;
    this.retryMs = retryMs;
  }

  push(write: InkWrite): void {
    this.queue.push({ ...write, cancelled: false, stored: false });
    // Held: the window's closing does not wait for the end of the hold.
    if (holds > 0) this.closingTry ??= whenClosing(() => this.retryNow(true));
    this.tryNow();
  }

  /**
   * Resolves once every write made so far has been stored, or the queue waits
   * to try a failed one again.
   */
  settled(): Promise<void> {
    return this.writes;
  }

  /** Whether the last write failed and writes wait to be stored. */
  get saveFailing(): boolean {
    return this.failing;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** The page's writes not yet stored, oldest first (one may be under way). */
  pendingOf(pageId: string): InkWrite[] {
    return this.queue.filter((w) => w.pageId === pageId && !w.cancelled);
  }

  /**
   * For a page just deleted: its writes not yet stored will not be (one under
   * way still finishes). Returns them, for `resume` or to be folded into
   * what brings the page back.
   */
  cancel(pageId: string): InkWrite[] {
    const pending = this.queue.filter((w) => w.pageId === pageId && !w.cancelled);
    for (const write of pending) write.cancelled = true;
    return pending;
  }

  /** Writes `cancel` returned are stored after all, in their first order. */
  resume(writes: readonly InkWrite[]): void {
    const queued = new Set<InkWrite>(this.queue);
    const dropped: QueuedWrite[] = [];
    for (const write of writes as readonly QueuedWrite[]) {
      write.cancelled = false;
      if (!queued.has(write) && !write.stored) dropped.push(write);
    }
    if (writes.length === 0) return;
    // Those already passed over were ahead of every write still queued.
    this.queue.splice(this.writing ? 1 : 0, 0, ...dropped);
    this.tryNow();
  }

  private tryNow(): void {
    // A new write is a good moment to try a failed one again.
    if (this.retryTimer !== null) {
      clearTimeout(this.retryTimer);
      this.retryTimer = null;
    }
    this.pump();
    // Closing the window waits for ink the page already shows.
    keepOpenUntil(this.writes);
  }

  /** Tries a failed write at once; resolves once no write is under way. */
  async tryWaiting(): Promise<void> {
    this.retryNow();
    while (this.writing) await this.writes;
  }

  /** Idle: nothing waits; waiting: writes wait for a later try or the end of a hold. */
  get state(): "idle" | "writing" | "waiting" {
    if (this.writing) return "writing";
    return this.queue.length === 0 ? "idle" : "waiting";
  }

  /** At the end of a hold. */
  released(): void {
    if (this.queue.length > 0) this.tryNow();
  }

  private pump(force = false): void {
    if (this.writing || (holds > 0 && !force)) return;
    this.writing = true;
    this.writes = this.drain();
  }

  // The loop and the end of `writing` are one step, so a write queued by a
  // promise callback just as the loop ends is not left behind.
  private async drain(): Promise<void> {
    try {
      while (this.queue.length > 0) {
        const next = this.queue[0]!;
        if (!next.cancelled) {
          try {
            await next.op(this.store);
            next.stored = true;
          } catch (error) {
            console.error("墨迹写入失败", error);
            this.setFailing(true);
            this.retryTimer = setTimeout(() => {
              this.retryTimer = null;
              this.pump();
            }, this.retryMs);
            this.retryMs = Math.min(MAX_RETRY_MS, this.retryMs * 2);
            // The next try may come after the window has closed: closing tries at once.
            this.closingTry ??= whenClosing(() => this.retryNow(true));
            return;
          }
        }
        this.queue.shift();
      }
      this.retryMs = this.firstRetryMs;
      this.closingTry?.();
      this.closingTry = null;
      this.setFailing(false);
    } finally {
      this.writing = false;
    }
  }

  /** `force`: at closing, held writes are tried too. */
  private retryNow(force = false): void {
    if (this.retryTimer !== null) {
      clearTimeout(this.retryTimer);
      this.retryTimer = null;
    } else if (!force) return;
    this.pump(force);
    keepOpenUntil(this.writes);
  }

  private setFailing(on: boolean): void {
    if (this.failing === on) return;
    this.failing = on;
    for (const listener of this.listeners) listener();
  }
}

// Holds of every queue under way; while there is one, writes wait.
let holds = 0;
const queues = new WeakMap<InkEditStore, InkWriteQueue>();
// Every queue, for a hold; there is one per library store, so few.
const allQueues = new Set<InkWriteQueue>();

/** The one queue of the library `store` writes to; `retryMs` counts only for the first caller. */
export function writeQueueOf(store: InkEditStore, retryMs?: number): InkWriteQueue {
  let queue = queues.get(store);
  if (!queue) {
    queue = new InkWriteQueue(store, retryMs);
    queues.set(store, queue);
    allQueues.add(queue);
  }
  return queue;
}

/**
 * For work that rewrites the library in place: gives every waiting ink write
 * its try at once, as closing the window does, and once none waits holds new
 * ones until the returned release is called. Null, holding nothing, where a
 * write still cannot be stored: the work must not start, or a roll-back of it
 * could put an older copy back over the stroke that write stores.
 */
export async function holdInkWrites(): Promise<(() => void) | null> {
  for (;;) {
    await Promise.all([...allQueues].map((queue) => queue.tryWaiting()));
    // Checked and held in one step, so no write slips in between.
    const list = [...allQueues];
    if (list.every((queue) => queue.state === "idle")) {
      holds++;
      let held = true;
      return () => {
        if (!held) return;
        held = false;
        if (--holds === 0) for (const queue of allQueues) queue.released();
      };
    }
    if (list.some((queue) => queue.state === "waiting")) return null;
    // Writes made meanwhile are under way: wait for them too.
  }
}
