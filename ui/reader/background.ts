// When a page view redraws its background. A change of what is shown or of
// its size draws at once (and shows the loading state); a change of the
// drawing resolution alone keeps the old picture and draws after a pause, so
// a pinch does not redraw on every frame. A newer change cancels a pending
// draw and makes a running one discard its result.

// The ink layers wait just as long, so background and ink sharpen together.
export { REDRAW_DELAY_MS } from "../ink";
import { REDRAW_DELAY_MS } from "../ink";

export interface BackgroundRequest {
  /** `sourceKey` of the page's source. */
  key: string;
  width: number;
  height: number;
  resolution: number;
}

export function sizeKeyOf(request: BackgroundRequest): string {
  return `${request.key}|${Math.round(request.width)}x${Math.round(request.height)}`;
}

export interface Timers {
  setTimeout: (run: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
}

const realTimers: Timers = {
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export interface BackgroundHandlers {
  /** Draws; the result is to be dropped unless isCurrent() still holds when it is ready. */
  draw: (request: BackgroundRequest, isCurrent: () => boolean) => void;
  /** What is shown changed: show the loading state until the draw is done. */
  loading: () => void;
}

export class BackgroundScheduler {
  private lastSizeKey: string | null = null;
  private last: BackgroundRequest | null = null;
  private generation = 0;
  private pending: unknown = null;

  constructor(
    private readonly handlers: BackgroundHandlers,
    private readonly timers: Timers = realTimers,
  ) {}

  update(request: BackgroundRequest): void {
    if (!(request.width > 0 && request.height > 0)) return;
    const last = this.last;
    if (
      last &&
      last.key === request.key &&
      last.width === request.width &&
      last.height === request.height &&
      last.resolution === request.resolution
    ) {
      return;
    }
    this.last = request;
    const generation = this.dropPending();
    const isCurrent = () => this.generation === generation;
    const sizeKey = sizeKeyOf(request);
    if (sizeKey !== this.lastSizeKey) {
      this.lastSizeKey = sizeKey;
      this.handlers.loading();
      this.handlers.draw(request, isCurrent);
      return;
    }
    this.pending = this.timers.setTimeout(() => {
      this.pending = null;
      if (isCurrent()) this.handlers.draw(request, isCurrent);
    }, REDRAW_DELAY_MS);
  }

  /** Cancels what is pending or running and forgets the last request (the view goes away). */
  dispose(): void {
    this.dropPending();
    this.last = null;
    this.lastSizeKey = null;
  }

  private dropPending(): number {
    if (this.pending !== null) {
      this.timers.clearTimeout(this.pending);
      this.pending = null;
    }
    return ++this.generation;
  }
}
