import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Call = { cmd: string; args: Record<string, unknown> };

function installBridge() {
  const calls: Call[] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const bridge = {
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
      calls.push({ cmd, args });
      if (cmd === "update_reset") throw "重置失败";
      return { cmd };
    }),
    listen: vi.fn((name: string, cb: (p: unknown) => void) => {
      const set = listeners.get(name) ?? new Set();
      listeners.set(name, set);
      set.add(cb);
      return () => set.delete(cb);
    }),
  };
  (globalThis as { window?: unknown }).window = { __PENNARK_HOST__: bridge };
  const emit = (name: string, payload: unknown) => listeners.get(name)?.forEach((cb) => cb(payload));
  return { calls, bridge, emit };
}

async function freshHost() {
  vi.resetModules();
  return import("./index");
}

describe("host bridge helpers", () => {
  afterEach(() => {
    delete (globalThis as { window?: unknown }).window;
  });

  describe("with the bridge", () => {
    let fake: ReturnType<typeof installBridge>;
    beforeEach(() => {
      fake = installBridge();
    });

    it("passes the update wrappers' argument shapes through", async () => {
      const host = await freshHost();
      expect(host.hasHostBridge()).toBe(true);
      await host.getUpdateState();
      await host.checkForUpdate();
      await host.checkForUpdate("https://u/latest.json");
      await host.applyWebUpdate();
      await host.applyWebUpdate("https://u/latest.json");
      await host.installShellUpdate({ url: "https://u/setup.exe", sha256: "ab", extra: 1 } as never);
      await host.invokeHost("dav_ping", { url: "x" });
      expect(fake.calls).toEqual([
        { cmd: "update_state", args: {} },
        { cmd: "update_check", args: {} },
        { cmd: "update_check", args: { url: "https://u/latest.json" } },
        { cmd: "update_apply_web", args: {} },
        { cmd: "update_apply_web", args: { url: "https://u/latest.json" } },
        { cmd: "update_install_shell", args: { url: "https://u/setup.exe", sha256: "ab" } },
        { cmd: "dav_ping", args: { url: "x" } },
      ]);
    });

    it("rejects with the host's plain text", async () => {
      const host = await freshHost();
      await expect(host.resetWebUpdate()).rejects.toBe("重置失败");
    });

    it.each([
      ["onUpdateProgress", "update:progress"],
      ["onDownloadDone", "download:done"],
    ] as const)("%s delivers its own events until the subscription ends", async (subscribe, name) => {
      const host = await freshHost();
      const seen: unknown[] = [];
      const stop = await host[subscribe]((p: unknown) => seen.push(p));
      fake.emit(name, { done: 1 });
      fake.emit("other", { done: 2 });
      stop();
      fake.emit(name, { done: 3 });
      expect(seen).toEqual([{ done: 1 }]);
    });
  });

  describe("without the bridge", () => {
    it("reports no host and gives a progress subscription that does nothing", async () => {
      const host = await freshHost();
      expect(host.hasHostBridge()).toBe(false);
      const stop = await host.onUpdateProgress(() => {
        throw new Error("never called");
      });
      expect(() => stop()).not.toThrow();
    });
  });
});
