import { describe, expect, it } from "vitest";
import { installCloseHook, keepOpenUntil, settlePendingWork } from "./closing";

function deferred() {
  let resolve!: () => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<void>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

describe("work kept for the close", () => {
  it("settles only after every kept write, failed ones and ones added meanwhile included", async () => {
    const first = deferred();
    const failing = deferred();
    const later = deferred();
    keepOpenUntil(first.promise);
    keepOpenUntil(failing.promise);
    let settled = false;
    const settling = settlePendingWork().then(() => (settled = true));

    first.resolve();
    keepOpenUntil(later.promise);
    failing.reject(new Error("disk full"));
    // Every promise reaction the two ends set off runs before the next turn of the event loop.
    await new Promise((r) => setImmediate(r));
    expect(settled).toBe(false);

    later.resolve();
    await settling;
    expect(settled).toBe(true);
  });

  it("answers at once when nothing is pending, through the hook the host calls", async () => {
    const target: Record<string, unknown> = {};
    installCloseHook(target);
    await expect((target.__pennarkBeforeClose as () => Promise<void>)()).resolves.toBeUndefined();
  });
});
