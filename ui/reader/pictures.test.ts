import { describe, expect, it } from "vitest";
import { PagePictures, type PictureJob } from "./pictures";
import { freeKeptCanvases } from "../render";

const canvas = (width = 100, height = 100) => ({ width, height, isConnected: false }) as unknown as HTMLCanvasElement;

/** A drawing that finishes when the test says so, and records whether it was still wanted. */
function gatedJob(key: string) {
  let finish!: () => void;
  const gate = new Promise<void>((resolve) => (finish = resolve));
  const seen = { started: false, currentAtEnd: undefined as boolean | undefined };
  const job: PictureJob = {
    key,
    draw: async (isCurrent) => {
      seen.started = true;
      await gate;
      seen.currentAtEnd = isCurrent();
      return isCurrent() ? canvas() : null;
    },
  };
  return { job, finish, seen };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("PagePictures", () => {
  it("drops the oldest pictures first, by count and by bytes", () => {
    const byCount = new PagePictures(3);
    for (const key of ["a", "b", "c", "d"]) byCount.put(key, canvas());
    expect(["a", "b", "c", "d"].map((k) => byCount.has(k))).toEqual([false, true, true, true]);
    // A hit takes the picture out; it does not refresh its place.
    expect(byCount.take("c")).toBeDefined();
    expect(byCount.has("c")).toBe(false);

    const byBytes = new PagePictures(6, 100 * 100 * 4 * 2);
    for (const key of ["a", "b", "c"]) byBytes.put(key, canvas());
    expect(byBytes.size).toBe(2);
    expect(byBytes.has("a")).toBe(false);
    // Nothing is kept when the cache is off.
    const off = new PagePictures(0);
    off.put("a", canvas());
    expect(off.size).toBe(0);
    freeKeptCanvases();
  });

  it("draws ahead only after the visible pages, in order, one at a time", async () => {
    const pictures = new PagePictures();
    const next = gatedJob("next");
    const previous = gatedJob("previous");
    const visibleDone = pictures.beginVisibleDraw();
    pictures.ahead([next.job, previous.job]);
    await settle();
    expect(next.seen.started).toBe(false);
    visibleDone();
    await settle();
    expect([next.seen.started, previous.seen.started]).toEqual([true, false]);
    next.finish();
    await settle();
    expect(pictures.has("next")).toBe(true);
    expect(previous.seen.started).toBe(true);
    previous.finish();
    await settle();
    expect(pictures.idle).toBe(true);
    expect(pictures.size).toBe(2);
    pictures.clear();
    freeKeptCanvases();
  });

  it("cancels a drawing nobody wants after a far jump, and hands a wanted one to the view that claims it", async () => {
    const pictures = new PagePictures();
    const far = gatedJob("p5");
    pictures.ahead([far.job]);
    await settle();
    expect(far.seen.started).toBe(true);
    const near = gatedJob("p90");
    pictures.ahead([near.job]);
    far.finish();
    await settle();
    expect(far.seen.currentAtEnd).toBe(false);
    expect(pictures.has("p5")).toBe(false);
    expect(near.seen.started).toBe(true);

    // The user turns to the page being drawn ahead: the view takes it over, and a
    // new list that no longer names it does not cancel it.
    const claimed = pictures.claim("p90");
    expect(claimed).toBeDefined();
    pictures.ahead([]);
    near.finish();
    expect(await claimed).not.toBeNull();
    expect(near.seen.currentAtEnd).toBe(true);
    expect(pictures.has("p90")).toBe(false);
    freeKeptCanvases();
  });
});
