import { describe, expect, it } from "vitest";
import type { Asset } from "../store";
import { cachedAssetLoader } from "./assets";

describe("asset cache of an open book", () => {
  it("reads each asset once, and again after a failed read", async () => {
    const reads: string[] = [];
    let fail = true;
    const loader = cachedAssetLoader(async (id) => {
      reads.push(id);
      if (id === "flaky" && fail) {
        fail = false;
        throw new Error("busy");
      }
      return id === "gone" ? undefined : ({ id } as Asset);
    });
    expect((await loader("a"))?.id).toBe("a");
    expect((await loader("a"))?.id).toBe("a");
    expect(await loader("gone")).toBeUndefined();
    await expect(loader("flaky")).rejects.toThrow("busy");
    expect((await loader("flaky"))?.id).toBe("flaky");
    expect(reads).toEqual(["a", "gone", "flaky", "flaky"]);
  });
});
