import { afterEach, describe, expect, it, vi } from "vitest";

function installBridge(answer: (cmd: string, args: Record<string, unknown>) => Promise<unknown>) {
  const invoke = vi.fn(answer);
  (globalThis as { window?: unknown }).window = { __PENNARK_HOST__: { invoke, listen: vi.fn() } };
  return invoke;
}

async function freshHost() {
  vi.resetModules();
  return import("./index");
}

describe("protectSecret / unprotectSecret", () => {
  afterEach(() => {
    delete (globalThis as { window?: unknown }).window;
  });

  it("call the secret commands with the text and resolve with their answer", async () => {
    const invoke = installBridge(async (cmd, args) => `${cmd}(${String(args.text)})`);
    const host = await freshHost();
    await expect(host.protectSecret("密码 pw")).resolves.toBe("secret_protect(密码 pw)");
    await expect(host.unprotectSecret("pks1:abc")).resolves.toBe("secret_unprotect(pks1:abc)");
    expect(invoke.mock.calls).toEqual([
      ["secret_protect", { text: "密码 pw" }],
      ["secret_unprotect", { text: "pks1:abc" }],
    ]);
  });

  it("pass the host's refusal text through unchanged", async () => {
    const refusal = "无法加密保存密码：系统密钥环（Secret Service）没有响应（x）";
    installBridge(() => Promise.reject(refusal));
    const host = await freshHost();
    await expect(host.protectSecret("pw")).rejects.toBe(refusal);
    await expect(host.unprotectSecret("pks1:abc")).rejects.toBe(refusal);
  });

  it("refuse without the host bridge instead of keeping the text in the clear", async () => {
    const host = await freshHost();
    expect(host.hasHostBridge()).toBe(false);
    await expect(host.protectSecret("pw")).rejects.toBe(host.NO_SECRET_PROTECTION);
    await expect(host.unprotectSecret("pks1:abc")).rejects.toBe(host.NO_SECRET_PROTECTION);
  });
});
