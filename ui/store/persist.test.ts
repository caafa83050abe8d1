import { afterEach, describe, expect, it, vi } from "vitest";
import { requestPersistentStorage } from "./persist";

afterEach(() => vi.unstubAllGlobals());

describe("requestPersistentStorage", () => {
  it("asks once the storage is not persistent yet, and not again when it is", async () => {
    const persist = vi.fn(async () => true);
    vi.stubGlobal("navigator", { storage: { persisted: async () => false, persist } });
    expect(await requestPersistentStorage()).toBe(true);
    expect(persist).toHaveBeenCalledTimes(1);
    vi.stubGlobal("navigator", { storage: { persisted: async () => true, persist } });
    expect(await requestPersistentStorage()).toBe(true);
    expect(persist).toHaveBeenCalledTimes(1);
  });

  const cases: [string, object, boolean | null][] = [
    ["no navigator.storage (WebKitGTK)", {}, null],
    ["a refusal", { storage: { persisted: async () => false, persist: async () => false } }, false],
    ["a failure", { storage: { persist: async (): Promise<boolean> => Promise.reject(new Error("denied")) } }, false],
  ];
  it.each(cases)("reports %s without throwing", async (_name, nav, expected) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.stubGlobal("navigator", nav);
    expect(await requestPersistentStorage()).toBe(expected);
  });
});
