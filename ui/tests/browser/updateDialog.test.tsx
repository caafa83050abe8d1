import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cdp, page } from "vitest/browser";
import { createRoot, type Root } from "react-dom/client";
import { flushSync } from "react-dom";
import {
  UpdateDialog,
  SKIP_KEY,
  reportShelfShown,
  type CheckResult,
  type UpdateProgress,
  type UpdateStateView,
} from "../../update";
import { InkEdits } from "../../ink";
import type { Stroke } from "../../store";
import "../../shelf/theme.css";
import { animationsDone } from "./settle";

const shots = "../../../.vitest-attachments";

type Call = { cmd: string; args: Record<string, unknown> };
interface Pending {
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

// A stand-in for the native bridge: records calls and lets each test answer them.
class FakeBridge {
  calls: Call[] = [];
  pending = new Map<string, Pending[]>();
  listeners = new Set<(payload: unknown) => void>();
  answers = new Map<string, (args: Record<string, unknown>) => unknown>();

  invoke = (cmd: string, args: Record<string, unknown>) => {
    this.calls.push({ cmd, args });
    const answer = this.answers.get(cmd);
    if (answer) {
      try {
        return Promise.resolve(answer(args));
      } catch (failure) {
        return Promise.reject(failure);
      }
    }
    return new Promise((resolve, reject) => {
      const list = this.pending.get(cmd) ?? [];
      list.push({ resolve, reject });
      this.pending.set(cmd, list);
    });
  };
  listened = 0;
  listen = (name: string, callback: (payload: unknown) => void) => {
    this.listened++;
    expect(name).toBe("update:progress");
    this.listeners.add(callback);
    return () => this.listeners.delete(callback);
  };
  emit(payload: UpdateProgress) {
    for (const l of this.listeners) l(payload);
  }
  async settle(cmd: string, value: unknown, fail = false) {
    await expect.poll(() => this.pending.get(cmd)?.length ?? 0).toBeGreaterThan(0);
    const next = this.pending.get(cmd)!.shift()!;
    if (fail) next.reject(value);
    else next.resolve(value);
  }
  names() {
    return this.calls.map((c) => c.cmd);
  }
}

const builtInState: UpdateStateView = {
  shellVersion: "0.3.3",
  webVersion: "0.3.3",
  webCode: 0,
  files: 0,
  bytes: 0,
  patched: false,
};
const patchedState: UpdateStateView = { ...builtInState, webVersion: "0.3.3-w12", webCode: 12, files: 7, bytes: 900000, patched: true };

function checkResult(over: Partial<CheckResult> = {}): CheckResult {
  return {
    state: builtInState,
    manifest: {
      web: {
        code: 13,
        version: "0.3.3-w13",
        base: "",
        files: Array.from({ length: 7 }, (_, i) => ({ path: `f${i}`, sha: "0".repeat(64), size: 300000 })),
      },
      shell: null,
      publishedAt: "2026-12-01",
    },
    webNewer: false,
    need: [],
    needBytes: 0,
    totalBytes: 2100000,
    shellNewer: false,
    ...over,
  };
}

const shellEntry = {
  version: "0.4.0",
  url: "https://update.example/Pennark-setup.exe",
  size: 48 * 1048576,
  sha256: "AB".repeat(32),
  notes: "",
  force: false,
};

const text = (selector: string) => document.querySelector(selector)?.textContent ?? null;
const button = (label: string) =>
  [...document.querySelectorAll<HTMLButtonElement>(".up button")].find((b) => b.textContent === label) ?? null;

async function emulateScheme(value: "light" | "dark") {
  await cdp().send("Emulation.setEmulatedMedia", { features: [{ name: "prefers-color-scheme", value }] });
  document.documentElement.dataset.theme = value;
}

describe("update dialog", () => {
  let root: Root;
  let host: HTMLDivElement;
  let bridge: FakeBridge;
  let closed: number;
  let reloads: number[];
  const w = window as unknown as Record<string, unknown>;

  const show = (reload = () => void reloads.push(Date.now())) => {
    flushSync(() =>
      root.render(
        <UpdateDialog
          onClose={() => {
            closed++;
          }}
          reload={reload}
        />,
      ),
    );
  };

  beforeEach(async () => {
    bridge = new FakeBridge();
    w.__PENNARK_HOST__ = bridge;
    closed = 0;
    reloads = [];
    localStorage.removeItem(SKIP_KEY);
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    await page.viewport(1000, 720);
    await emulateScheme("light");
  });

  afterEach(() => {
    root.unmount();
    host.remove();
    delete w.__PENNARK_HOST__;
  });

  it("without the host bridge calls nothing and says why", async () => {
    delete w.__PENNARK_HOST__;
    show();
    await expect.poll(() => text(".up-error")).toBe("浏览器里没有更新能力，装好的桌面版才有。");
    expect(text(".up-sub")).toBe("正在读取本机版本…");
    expect(bridge.calls).toEqual([]);
    expect(button("重新检查")!.disabled).toBe(false);
    for (const scheme of ["light", "dark"] as const) {
      await emulateScheme(scheme);
      await animationsDone();
      await page.screenshot({ path: `${shots}/update-no-bridge-${scheme}.png` });
    }
  });

  it("checks, offers a web update, shows its progress and reloads 1.4 s after it is done", async () => {
    show();
    await expect.poll(() => text(".up-hint")).toBe("正在检查更新…");
    expect(document.querySelector(".up-spinner")).not.toBeNull();
    expect(button("检查中…")).not.toBeNull();
    await bridge.settle("update_state", builtInState);
    await expect.poll(() => text(".up-sub")).toBe("应用 v0.3.3 · 界面 内置（v0.3.3）");
    await page.screenshot({ path: `${shots}/update-checking-light.png` });
    expect(bridge.calls.slice(0, 2)).toEqual([
      { cmd: "update_state", args: {} },
      { cmd: "update_check", args: {} },
    ]);

    await bridge.settle("update_check", checkResult({ webNewer: true, need: ["f0", "f1", "f2"], needBytes: 900000 }));
    await expect.poll(() => text(".up-title")).toBe("增量更新 · 3 个文件有变化");
    expect(text(".up-tag")).toBe("界面");
    expect(text(".up-desc")).toBe(
      "需下载 879 KB，其余 4 个文件直接复用本地（整包 2.0 MB）。不装包、不动书架数据，更新完自动重载。",
    );
    expect(text(".up-skip")).toBe("这次先不更新");
    expect(document.querySelector(".up-link")).toBeNull(); // not patched: no rollback
    for (const scheme of ["light", "dark"] as const) {
      await emulateScheme(scheme);
      await animationsDone();
      await page.screenshot({ path: `${shots}/update-web-${scheme}.png` });
    }

    button("增量更新")!.click();
    await expect.poll(() => button("更新中…")?.disabled).toBe(true);
    expect(bridge.calls.at(-1)).toEqual({ cmd: "update_apply_web", args: {} });
    expect(button("重新检查")!.disabled).toBe(true);
    expect(button("关闭")!.disabled).toBe(true);
    expect(document.querySelector(".up-skip")).toBeNull();
    document.querySelector<HTMLElement>(".scrim")!.click();
    expect(closed).toBe(0);

    bridge.emit({ phase: "files", current: 1, total: 3, bytes: 300000, totalBytes: 900000, label: "f1" });
    await expect.poll(() => text(".up-progress-text")).toBe("正在下载 2 / 3 33%");
    expect(document.querySelector<HTMLElement>(".up-bar")!.style.width).toBe("33%");
    await animationsDone();
    await page.screenshot({ path: `${shots}/update-progress-dark.png` });
    await emulateScheme("light");
    await page.screenshot({ path: `${shots}/update-progress-light.png` });

    const doneAt = Date.now();
    await bridge.settle("update_apply_web", { version: "0.3.3-w13", code: 13, downloaded: 3, reused: 4, bytes: 900000 });
    await expect.poll(() => text(".up-done")).toBe(
      "前端更新到 0.3.3-w13：下载 3 个文件（879 KB），复用本地 4 个。正在重新载入…",
    );
    expect(document.querySelector(".up-progress")).toBeNull();
    expect(reloads).toEqual([]);
    await page.screenshot({ path: `${shots}/update-done-light.png` });
    await expect.poll(() => reloads.length, { timeout: 3000 }).toBe(1);
    expect(reloads[0] - doneAt).toBeGreaterThanOrEqual(1380);
  });

  it("an update with nothing to download says so", async () => {
    bridge.answers.set("update_state", () => patchedState);
    bridge.answers.set("update_check", () => checkResult({ state: patchedState, webNewer: true }));
    bridge.answers.set("update_apply_web", () => ({ version: "0.3.3-w13", code: 13, downloaded: 0, reused: 7, bytes: 0 }));
    show();
    await expect.poll(() => text(".up-title")).toBe("增量更新 · 文件都在本地，只需切换版本");
    expect(text(".up-desc")).toBe("按下按钮直接切到新版本，不需要下载（整包 2.0 MB）。不装包、不动书架数据，更新完自动重载。");
    expect(text(".up-sub")).toBe("应用 v0.3.3 · 界面 0.3.3-w12");
    button("增量更新")!.click();
    await expect.poll(() => text(".up-done")).toBe("前端已经是最新的 0.3.3-w13，不需要下载。");
  });

  it("offers the installer and stays busy once it started", async () => {
    bridge.answers.set("update_state", () => builtInState);
    bridge.answers.set("update_check", () => checkResult({ shellNewer: true, manifest: { ...checkResult().manifest, shell: shellEntry } }));
    show();
    await expect.poll(() => text(".up-tag-shell")).toBe("本体");
    expect(text(".up-card .up-title")).toBe("应用本体可升级到 v0.4.0");
    expect(text(".up-card .up-desc")).toBe(
      "包含界面之外的改动（内核、权限、打包）。 安装包 48.0 MB。下载完成后会静默安装并自动重启，书架数据保留。",
    );
    expect(document.querySelector(".up-skip")).toBeNull();
    for (const scheme of ["light", "dark"] as const) {
      await emulateScheme(scheme);
      await animationsDone();
      await page.screenshot({ path: `${shots}/update-shell-${scheme}.png` });
    }
    button("下载并安装")!.click();
    await expect.poll(() => button("下载中…")?.disabled).toBe(true);
    await expect.poll(() => bridge.calls.at(-1)).toEqual({
      cmd: "update_install_shell",
      args: { url: shellEntry.url, sha256: shellEntry.sha256 },
    });
    bridge.emit({ phase: "shell", current: 0, total: 1, bytes: 0, totalBytes: 0, label: "正在下载安装包" });
    await expect.poll(() => text(".up-progress-text")).toBe("正在下载安装包 0%");
    await bridge.settle("update_install_shell", null);
    await expect.poll(() => text(".up-done")).toBe("安装程序已启动，应用即将重启。");
    expect(button("关闭")!.disabled).toBe(true);
  });

  it.each(["the reload", "the installer"] as const)(
    "lets ink that waits to be stored again have its try before %s ends the page",
    async (ending) => {
      let away = true;
      const stored: string[] = [];
      const comesBack = {
        putStrokes: async (list: Stroke[]) => {
          if (away) throw new DOMException("storage went away", "UnknownError");
          stored.push(...list.map((s) => s.id));
        },
        deleteStrokes: async () => {},
      };
      const error = console.error;
      console.error = () => {};
      // Its next try would come long after the page has gone.
      const ink = new InkEdits({ store: comesBack, retryMs: 60_000 });
      ink.applyInkCommit("p1", [{ id: "s1", pageId: "p1", tool: "pen", color: "#1F3A5F", width: 2.5, points: [{ x: 0.1, y: 0.1, p: 0.5 }], createdAt: 1 }], []);
      await ink.settled();
      console.error = error;
      expect(ink.saveFailing).toBe(true);
      away = false;

      const seenAtReload: string[][] = [];
      bridge.answers.set("update_state", () => builtInState);
      const shell = ending === "the installer";
      bridge.answers.set("update_check", () =>
        shell
          ? checkResult({ shellNewer: true, manifest: { ...checkResult().manifest, shell: shellEntry } })
          : checkResult({ webNewer: true, need: ["f0"], needBytes: 300000 }),
      );
      show(() => void seenAtReload.push([...stored]));
      if (shell) {
        await expect.poll(() => button("下载并安装")).not.toBeNull();
        button("下载并安装")!.click();
        await expect.poll(() => bridge.names()).toContain("update_install_shell");
        expect(stored).toEqual(["s1"]);
      } else {
        await expect.poll(() => button("增量更新")).not.toBeNull();
        button("增量更新")!.click();
        await bridge.settle("update_apply_web", { version: "0.3.3-w13", code: 13, downloaded: 1, reused: 6, bytes: 300000 });
        await expect.poll(() => seenAtReload, { timeout: 3000 }).toEqual([["s1"]]);
      }
    },
  );

  it("shows failures as texts and lets the user check again", async () => {
    bridge.answers.set("update_state", () => builtInState);
    show();
    await bridge.settle("update_check", "连不上更新服务器：Could not resolve host", true);
    await expect.poll(() => text(".up-error")).toBe("连不上更新服务器：Could not resolve host");
    for (const scheme of ["light", "dark"] as const) {
      await emulateScheme(scheme);
      await animationsDone();
      await page.screenshot({ path: `${shots}/update-error-${scheme}.png` });
    }
    button("重新检查")!.click();
    await expect.poll(() => document.querySelector(".up-error")).toBeNull();
    await bridge.settle("update_check", checkResult({ webNewer: true, need: ["f0"], needBytes: 300000 }));
    await expect.poll(() => button("增量更新")).not.toBeNull();
    button("增量更新")!.click();
    await bridge.settle("update_apply_web", new Error("文件校验失败：f0"), true);
    await expect.poll(() => text(".up-error")).toBe("文件校验失败：f0");
    expect(button("增量更新")!.disabled).toBe(false);
    button("重新检查")!.click();
    await bridge.settle("update_check", undefined, true);
    await expect.poll(() => text(".up-error")).toBe("未知错误");
  });

  it("is up to date, rolls back with a reload 0.9 s later, and skips a build", async () => {
    bridge.answers.set("update_state", () => patchedState);
    bridge.answers.set("update_check", () => checkResult({ state: patchedState }));
    bridge.answers.set("update_reset", () => null);
    show();
    await expect.poll(() => text(".up-hint")).toBe("已经是最新版本，不用更新。");
    expect(text(".up-link")).toBe("回滚到内置资源");
    await emulateScheme("dark");
    await animationsDone();
    await page.screenshot({ path: `${shots}/update-uptodate-dark.png` });
    const clickedAt = Date.now();
    document.querySelector<HTMLElement>(".up-link")!.click();
    await expect.poll(() => text(".up-done")).toBe("已回滚到内置资源，正在重新载入…");
    expect(bridge.names().at(-1)).toBe("update_reset");
    await expect.poll(() => reloads.length, { timeout: 2000 }).toBe(1);
    expect(reloads[0] - clickedAt).toBeGreaterThanOrEqual(880);

    root.unmount();
    root = createRoot(host);
    bridge.answers.set("update_check", () => checkResult({ webNewer: true, need: ["f0"] }));
    show();
    await expect.poll(() => text(".up-skip")).toBe("这次先不更新");
    document.querySelector<HTMLElement>(".up-skip")!.click();
    expect(closed).toBe(1);
    expect(localStorage.getItem(SKIP_KEY)).toBe("13");

    root.unmount();
    root = createRoot(host);
    localStorage.removeItem(SKIP_KEY);
    const zero = checkResult({ webNewer: true, need: ["f0"] });
    zero.manifest.web!.code = 0;
    bridge.answers.set("update_check", () => zero);
    show();
    await expect.poll(() => text(".up-skip")).toBe("这次先不更新");
    document.querySelector<HTMLElement>(".up-skip")!.click();
    expect(closed).toBe(2);
    expect(localStorage.getItem(SKIP_KEY)).toBeNull();
  });

  it("ends its progress subscription when it closes, even before it was set up", async () => {
    bridge.answers.set("update_state", () => builtInState);
    show();
    root.unmount();
    // The subscription set up after the dialog had gone is ended at once.
    await expect.poll(() => bridge.listened).toBe(1);
    expect(bridge.listeners.size).toBe(0);
    root = createRoot(host);
    show();
    await expect.poll(() => bridge.listeners.size).toBe(1);
    root.unmount();
    expect(bridge.listeners.size).toBe(0);
    root = createRoot(host);
  });

  it("tells the host the shelf is shown and shows the host's notice until it is dismissed", async () => {
    const notice = "界面更新 0.3.3-w14 没能正常打开，已换回内置界面；有更新的版本时会再提示。";
    bridge.answers.set("ui_ready", () => ({ notice }));
    await reportShelfShown();
    expect(bridge.names()).toEqual(["ui_ready"]);
    expect(text(".up-notice[role=status] .up-notice-text")).toBe(notice);
    await page.screenshot({ path: `${shots}/update-start-notice.png` });
    document.querySelector<HTMLButtonElement>(".up-notice-close")!.click();
    expect(document.querySelector(".up-notice")).toBeNull();

    bridge.answers.set("ui_ready", () => ({ notice: null }));
    await reportShelfShown();
    expect(document.querySelector(".up-notice")).toBeNull();
    // A host that does not know the call is no failure of the shelf.
    bridge.answers.set("ui_ready", () => {
      throw new Error("未知命令：ui_ready");
    });
    await expect(reportShelfShown()).resolves.toBeUndefined();
    expect(bridge.names()).toEqual(["ui_ready", "ui_ready", "ui_ready"]);
  });

  it("fits a narrow window", async () => {
    await page.viewport(600, 700);
    bridge.answers.set("update_state", () => builtInState);
    bridge.answers.set("update_check", () =>
      checkResult({
        webNewer: true,
        need: ["f0"],
        needBytes: 300000,
        shellNewer: true,
        manifest: { ...checkResult().manifest, shell: { ...shellEntry, notes: "修复了同步时偶尔卡住的问题。" } },
      }),
    );
    show();
    await expect.poll(() => document.querySelectorAll(".up-card").length).toBe(2);
    await animationsDone();
    const box = document.querySelector(".up")!.getBoundingClientRect();
    expect(box.width).toBe(600 - 48);
    const act = document.querySelector(".up-act")!.getBoundingClientRect();
    const card = document.querySelector(".up-card")!.getBoundingClientRect();
    expect(act.width).toBeGreaterThan(card.width - 40);
    await page.screenshot({ path: `${shots}/update-narrow-light.png` });
    await emulateScheme("dark");
    await page.screenshot({ path: `${shots}/update-narrow-dark.png` });
  });
});
