import { afterEach, describe, expect, it } from "vitest";
import { derive, dotFor, formatBytes, readSkippedWebCode, SKIP_KEY, writeSkippedWebCode } from "./logic";
import type { CheckResult } from "./types";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [undefined, "0 B"],
    [512, "512 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [5000, "4.9 KB"],
    [10239, "10.0 KB"],
    [10240, "10 KB"],
    [20480, "20 KB"],
    [3145728, "3.0 MB"],
  ])("%s → %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe("skipped web code", () => {
  const stored = new Map<string, string>();
  const g = globalThis as { localStorage?: unknown };
  afterEach(() => {
    stored.clear();
    delete g.localStorage;
  });
  const install = (failing = false) => {
    g.localStorage = {
      getItem: (k: string) => {
        if (failing) throw new Error("denied");
        return stored.get(k) ?? null;
      },
      setItem: (k: string, v: string) => {
        if (failing) throw new Error("full");
        stored.set(k, v);
      },
      removeItem: (k: string) => stored.delete(k),
    };
  };

  it("reads what was written and 0 for anything unusable", () => {
    install();
    expect(readSkippedWebCode()).toBe(0);
    writeSkippedWebCode(13);
    expect(stored.get(SKIP_KEY)).toBe("13");
    expect(readSkippedWebCode()).toBe(13);
    writeSkippedWebCode(0);
    expect(stored.has(SKIP_KEY)).toBe(false);
    for (const bad of ["", "  ", "abc"]) {
      stored.set(SKIP_KEY, bad);
      expect(readSkippedWebCode()).toBe(0);
    }
  });

  it("fails soft without a store or when it refuses", () => {
    expect(readSkippedWebCode()).toBe(0);
    expect(() => writeSkippedWebCode(3)).not.toThrow();
    install(true);
    expect(readSkippedWebCode()).toBe(0);
    expect(() => writeSkippedWebCode(3)).not.toThrow();
  });
});

function result(over: Partial<CheckResult> & { code?: number }): CheckResult {
  return {
    state: { shellVersion: "0.3.3", webVersion: "0.3.3", webCode: 0, files: 0, bytes: 0, patched: false },
    manifest: {
      web: { code: over.code ?? 13, version: "w", base: "", files: [{ path: "a", sha: "x", size: 1 }, { path: "b", sha: "y", size: 1 }] },
      shell: null,
      publishedAt: "",
    },
    webNewer: false,
    need: [],
    needBytes: 0,
    totalBytes: 2,
    shellNewer: false,
    ...over,
  };
}

describe("the shelf's dot", () => {
  it("lights for a web build above the skipped code or a newer installer", () => {
    expect(dotFor(result({ webNewer: true }), 0)).toBe(true);
    expect(dotFor(result({ webNewer: true }), 13)).toBe(false);
    expect(dotFor(result({ webNewer: true, code: 14 }), 13)).toBe(true);
    expect(dotFor(result({ webNewer: false, code: 14 }), 0)).toBe(false);
    expect(dotFor(result({ shellNewer: true }), 99)).toBe(true);
    const noWeb = result({ webNewer: true });
    noWeb.manifest.web = null;
    expect(dotFor(noWeb, 0)).toBe(false);
  });
});

describe("derived values", () => {
  it("counts reused files and clamps the percentage", () => {
    const d = derive(result({ webNewer: true, need: ["a"] }), null, {
      phase: "files",
      current: 0,
      total: 1,
      bytes: 7,
      totalBytes: 5,
      label: "a",
    });
    expect(d.reused).toBe(1);
    expect(d.percent).toBe(100);
    expect(d.upToDate).toBe(false);
    expect(derive(null, null, { phase: "files", current: 0, total: 1, bytes: 3, totalBytes: 0, label: "" }).percent).toBe(0);
    expect(derive(result({}), null, null).upToDate).toBe(true);
    expect(derive(result({ need: ["a", "b", "c"] }), null, null).reused).toBe(0);
  });
});
