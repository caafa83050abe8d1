import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BackgroundScheduler, REDRAW_DELAY_MS, sizeKeyOf, type BackgroundRequest } from "./background";

const req = (over: Partial<BackgroundRequest> = {}): BackgroundRequest => ({
  key: "pdf:asset_1:3",
  width: 400.4,
  height: 565.6,
  resolution: 1,
  ...over,
});

describe("background redraw", () => {
  let draws: { request: BackgroundRequest; isCurrent: () => boolean }[];
  let loadings: number;
  let scheduler: BackgroundScheduler;

  beforeEach(() => {
    vi.useFakeTimers();
    draws = [];
    loadings = 0;
    scheduler = new BackgroundScheduler({
      draw: (request, isCurrent) => draws.push({ request, isCurrent }),
      loading: () => loadings++,
    });
  });
  afterEach(() => vi.useRealTimers());

  it("keys the size by the rounded width and height", () => {
    expect(sizeKeyOf(req())).toBe("pdf:asset_1:3|400x566");
  });

  it("draws at once with the loading state when what is shown or its size changes", () => {
    scheduler.update(req());
    expect(draws).toHaveLength(1);
    expect(loadings).toBe(1);
    scheduler.update(req({ key: "pdf:asset_1:4" }));
    scheduler.update(req({ key: "pdf:asset_1:4", width: 500 }));
    expect(draws).toHaveLength(3);
    expect(loadings).toBe(3);
    // Each newer draw makes the older ones stale.
    expect(draws.map((d) => d.isCurrent())).toEqual([false, false, true]);
  });

  it("does nothing for a zero size or an unchanged request", () => {
    scheduler.update(req({ width: 0 }));
    scheduler.update(req({ height: 0 }));
    expect(draws).toHaveLength(0);
    scheduler.update(req());
    scheduler.update(req());
    expect(draws).toHaveLength(1);
  });

  it("redraws a resolution change only after a pause, keeping the picture", () => {
    scheduler.update(req());
    const first = draws[0]!;
    // A pinch: the zoom step moves in halves, every few frames.
    for (const resolution of [1.5, 2, 2.5, 3]) {
      scheduler.update(req({ resolution }));
      vi.advanceTimersByTime(REDRAW_DELAY_MS - 40);
    }
    expect(draws).toHaveLength(1);
    expect(loadings).toBe(1);
    // The running first draw is stale once the resolution moved on.
    expect(first.isCurrent()).toBe(false);
    vi.advanceTimersByTime(40);
    expect(draws).toHaveLength(2);
    expect(draws[1]!.request.resolution).toBe(3);
    expect(draws[1]!.isCurrent()).toBe(true);
  });

  it("treats a sub-pixel size change like a resolution change", () => {
    scheduler.update(req());
    scheduler.update(req({ width: 400.2 }));
    expect(draws).toHaveLength(1);
    vi.advanceTimersByTime(REDRAW_DELAY_MS);
    expect(draws).toHaveLength(2);
  });

  it("lets a page turn cancel a pending delayed draw", () => {
    scheduler.update(req());
    scheduler.update(req({ resolution: 2 }));
    scheduler.update(req({ key: "pdf:asset_1:5", resolution: 2 }));
    expect(draws).toHaveLength(2);
    vi.advanceTimersByTime(1000);
    expect(draws).toHaveLength(2);
    expect(draws[1]!.request.key).toBe("pdf:asset_1:5");
  });

  it("drops everything on dispose and starts over after it", () => {
    scheduler.update(req());
    scheduler.update(req({ resolution: 2 }));
    scheduler.dispose();
    vi.advanceTimersByTime(1000);
    expect(draws).toHaveLength(1);
    expect(draws[0]!.isCurrent()).toBe(false);
    scheduler.update(req({ resolution: 2 }));
    expect(draws).toHaveLength(2);
    expect(loadings).toBe(2);
  });
});
