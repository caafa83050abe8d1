import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cdp, page, userEvent } from "vitest/browser";
import { BackupDialog, downloadFile, exportArchive } from "../../backup";
import { listBooks, putAsset, putBook, putPages } from "../../store";
import "../../shelf/theme.css";
import { clearLibrary, mount } from "./fixtures";

const shots = "../../../.vitest-attachments";

async function seed() {
  await putBook({ id: "book_1", title: "红楼梦", coverColor: "#8C4A3C", createdAt: 1, updatedAt: 1, lastPageOrder: 0, pageCount: 1 });
  await putPages([{ id: "page_1", bookId: "book_1", order: 0, kind: "pdf", assetId: "asset_1", pdfPage: 1, width: 595, height: 842 }]);
  const bytes = new TextEncoder().encode("%PDF-1.4\n%%EOF\n");
  await putAsset({ id: "asset_1", blob: new Blob([bytes], { type: "application/pdf" }), mime: "application/pdf", name: "红楼梦.pdf", size: bytes.length });
}

let unmount: (() => void) | null = null;

function open() {
  const onClose = vi.fn();
  const onRestored = vi.fn();
  unmount = mount(<BackupDialog onClose={onClose} onRestored={onRestored} />);
  return { onClose, onRestored };
}

// Holds every Blob read until `release` is called, so a run can be seen busy.
function holdBlobReads() {
  const read = Blob.prototype.arrayBuffer;
  let release!: () => void;
  const gate = new Promise<void>((r) => (release = r));
  Blob.prototype.arrayBuffer = async function (this: Blob) {
    await gate;
    return read.call(this);
  };
  return () => {
    release();
    Blob.prototype.arrayBuffer = read;
  };
}

// Links clicked for downloads: what they carried, without the browser saving anything.
function catchDownloads() {
  const clicked: { href: string; download: string; rel: string; inDocument: boolean }[] = [];
  vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
    clicked.push({ href: this.href, download: this.download, rel: this.rel, inDocument: this.isConnected });
  });
  return clicked;
}

const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector);
const text = (selector: string) => $(selector)?.textContent ?? null;
const buttons = () => [".bk-export", ".bk-restore", ".bk-close"].map((s) => $<HTMLButtonElement>(s)!);
const until = (check: () => unknown) => expect.poll(check, { timeout: 10_000 });

beforeEach(async () => {
  await page.viewport(1000, 760);
  await clearLibrary();
});

afterEach(() => {
  unmount?.();
  unmount = null;
  vi.restoreAllMocks();
  delete (window as unknown as Record<string, unknown>).__PENNARK_HOST__;
});

describe("backup dialog", () => {
  it("shows its rows and texts, 560 px wide with 16 px corners", async () => {
    open();
    const dialog = $(".bk")!;
    expect(dialog.getAttribute("role")).toBe("dialog");
    expect(document.getElementById(dialog.getAttribute("aria-labelledby")!)!.textContent).toBe("备份与还原");
    expect(dialog.getBoundingClientRect().width).toBe(560);
    expect(getComputedStyle(dialog).borderRadius).toBe("16px");
    const title = getComputedStyle($(".bk-head h2")!);
    expect([title.fontSize, title.fontFamily.startsWith('"Noto Serif SC"')]).toEqual(["22px", true]);
    expect(text(".bk-head")).toBe("备份与还原数据只存在这台设备，换设备或清了浏览器数据就没了。重要内容请定期导出。");
    expect([...document.querySelectorAll(".bk-item")].map((row) => row.textContent)).toEqual([
      "导出备份把全部书、页面和手写标注打包成一个文件，可存到网盘或 U 盘。导出",
      "从备份还原导入一个之前导出的备份文件。同名的书会合并，不会覆盖你现有的其他书。选择文件",
    ]);
    expect($(".bk-export")!.className).toContain("btn-primary");
    expect($(".bk-restore")!.className).toContain("btn-ghost");
    expect($<HTMLInputElement>(".bk-file")!.accept).toBe(".pennark,.zip,application/zip");
    expect($<HTMLInputElement>(".bk-file")!.multiple).toBe(false);
    expect(text(".bk-foot")).toBe("关闭");
    expect([$(".bk-progress"), $(".bk-done"), $(".bk-error")]).toEqual([null, null, null]);

    await page.viewport(560, 700);
    await until(() => dialog.getBoundingClientRect().width).toBe(512);
  });

  it("exports: busy with its progress, then offers the archive under the backup name and says its size", async () => {
    await seed();
    const clicked = catchDownloads();
    open();
    const release = holdBlobReads();
    $<HTMLButtonElement>(".bk-export")!.click();
    await until(() => text(".bk-progress")).toBe("正在打包 红楼梦.pdf");
    expect(text(".bk-export")).toBe("导出中…");
    expect(buttons().map((b) => b.disabled)).toEqual([true, true, true]);
    const spinner = getComputedStyle($(".bk-spin")!);
    expect([spinner.width, spinner.animationDuration]).toEqual(["13px", "0.8s"]);
    release();

    await until(() => text(".bk-done")).toMatch(/^备份已导出（0\.0 MB）$/);
    expect(getComputedStyle($(".bk-done")!).backgroundColor).toBe("rgb(251, 244, 233)");
    expect($(".bk-progress")).toBeNull();
    expect(text(".bk-export")).toBe("导出");
    expect(buttons().map((b) => b.disabled)).toEqual([false, false, false]);
    expect(clicked).toHaveLength(1);
    expect(clicked[0]).toMatchObject({ rel: "noopener", inDocument: true });
    expect(clicked[0].download).toMatch(/^墨舟备份-\d{8}-\d{4}\.pennark$/);
    expect(clicked[0].href).toMatch(/^blob:/);
    expect(document.querySelectorAll("a[download]")).toHaveLength(0);
  });

  it("restores a picked archive, reports the counts, lets the shelf reload and clears the picker", async () => {
    await seed();
    const archive = await exportArchive();
    await clearLibrary();
    const { onRestored, onClose } = open();
    await userEvent.upload($(".bk-file")!, new File([archive], "备份.pennark", { type: "application/zip" }));
    await until(() => text(".bk-done")).toBe("已还原 1 本书、1 页、0 条手写标注");
    expect(onRestored).toHaveBeenCalledTimes(1);
    expect(onClose).not.toHaveBeenCalled();
    expect($<HTMLInputElement>(".bk-file")!.value).toBe("");
    expect($(".bk-progress")).toBeNull();
    expect((await listBooks()).map((b) => b.title)).toEqual(["红楼梦"]);
  });

  it.each([
    // The end record of a zip with no entries.
    ["a zip without pennark.json", async () => new File([new Uint8Array([0x50, 0x4b, 5, 6, ...new Array(18).fill(0)])], "empty.zip"), "这不是墨舟的备份文件"],
    ["a file that is not a zip", async () => new File(["not a zip"], "x.pennark"), "这个文件不是 zip 压缩包，或者已经损坏"],
  ])("shows the failure of %s in the accent colour and stores nothing", async (_name, make, message) => {
    const { onRestored } = open();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await userEvent.upload($(".bk-file")!, await make());
    await until(() => text(".bk-error")).toBe(message);
    expect(getComputedStyle($(".bk-error")!).color).toBe("rgb(181, 68, 58)");
    expect(error).toHaveBeenCalled();
    expect(onRestored).not.toHaveBeenCalled();
    expect($(".bk-done")).toBeNull();
    expect($<HTMLInputElement>(".bk-file")!.value).toBe("");
    expect(await listBooks()).toEqual([]);
  });

  it("closes from the scrim, the close button and Escape, but not while busy", async () => {
    await seed();
    catchDownloads();
    const { onClose } = open();
    const release = holdBlobReads();
    $<HTMLButtonElement>(".bk-export")!.click();
    await until(() => text(".bk-export")).toBe("导出中…");
    $(".bk-scrim")!.click();
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    $(".bk")!.click();
    expect(onClose).not.toHaveBeenCalled();
    release();
    await until(() => text(".bk-export")).toBe("导出");

    $(".bk")!.click();
    expect(onClose).not.toHaveBeenCalled();
    $(".bk-scrim")!.click();
    $<HTMLButtonElement>(".bk-close")!.click();
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    expect(onClose).toHaveBeenCalledTimes(3);
  });

  it("inside the host, a save that did not happen replaces the done text with why", async () => {
    const listeners = new Map<string, (payload: unknown) => void>();
    (window as unknown as Record<string, unknown>).__PENNARK_HOST__ = {
      invoke: async () => null,
      listen: (name: string, callback: (payload: unknown) => void) => {
        listeners.set(name, callback);
        return () => listeners.delete(name);
      },
    };
    const clicked = catchDownloads();
    open();
    await until(() => listeners.has("download:done")).toBe(true);
    $<HTMLButtonElement>(".bk-export")!.click();
    await until(() => text(".bk-done")).toMatch(/^备份已导出/);
    const emit = listeners.get("download:done")!;
    // A report about some other download changes nothing; a saved one neither.
    emit({ name: "别的文件.pdf", ok: false, error: "已取消保存" });
    emit({ name: clicked[0].download, ok: true, path: "/home/u/Downloads/x.pennark" });
    expect(text(".bk-done")).toMatch(/^备份已导出/);
    vi.spyOn(console, "error").mockImplementation(() => {});
    emit({ name: clicked[0].download, ok: false, error: "已取消保存" });
    await until(() => text(".bk-error")).toBe("备份文件没有保存：已取消保存");
    expect($(".bk-done")).toBeNull();

    unmount!();
    expect(listeners.has("download:done")).toBe(false);
  });

  it("says how many records the export repaired, and names one it cannot", async () => {
    await seed();
    await putBook({ id: "book_2", title: "坏数", coverColor: "#8C4A3C", createdAt: NaN, updatedAt: 1, lastPageOrder: 0, pageCount: Infinity });
    catchDownloads();
    open();
    $<HTMLButtonElement>(".bk-export")!.click();
    await until(() => text(".bk-done")).toMatch(/^备份已导出（0\.0 MB），其中 1 条记录有不合规的数值，已按默认值修正$/);
    await page.screenshot({ path: `${shots}/backup-repaired.png` });
    await putPages([{ id: "page_lost", bookId: 7 as never, order: 0, kind: "blank", pattern: "ruled", width: 794, height: 1123 }]);
    vi.spyOn(console, "error").mockImplementation(() => {});
    $<HTMLButtonElement>(".bk-export")!.click();
    await until(() => text(".bk-error")).toBe("无法导出备份：第 2 条页面记录（page_lost）有误：bookId 应是文本");
  });

  it.each(["light", "dark"] as const)("looks right in the %s theme, busy and after a failure", async (scheme) => {
    await cdp().send("Emulation.setEmulatedMedia", { features: [{ name: "prefers-color-scheme", value: scheme }] });
    document.documentElement.dataset.theme = scheme;
    await seed();
    catchDownloads();
    open();
    const release = holdBlobReads();
    $<HTMLButtonElement>(".bk-export")!.click();
    await until(() => text(".bk-progress")).toBe("正在打包 红楼梦.pdf");
    await page.screenshot({ path: `${shots}/backup-busy-${scheme}.png` });
    release();
    await until(() => text(".bk-done")).not.toBeNull();
    vi.spyOn(console, "error").mockImplementation(() => {});
    await userEvent.upload($(".bk-file")!, new File(["not a zip"], "x.pennark"));
    await until(() => text(".bk-error")).not.toBeNull();
    await page.screenshot({ path: `${shots}/backup-error-${scheme}.png` });
    delete document.documentElement.dataset.theme;
    await cdp().send("Emulation.setEmulatedMedia", { features: [] });
  });
});

describe("downloadFile", () => {
  it("clicks a hidden link carrying the name, removes it, and releases the URL 5000 ms later", async () => {
    const clicked = catchDownloads();
    const revoke = vi.spyOn(URL, "revokeObjectURL");
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    try {
      downloadFile(new Blob(["x"]), "a b.pdf");
      expect(clicked).toEqual([{ href: expect.stringMatching(/^blob:/), download: "a b.pdf", rel: "noopener", inDocument: true }]);
      expect(document.querySelectorAll("a[download]")).toHaveLength(0);
      vi.advanceTimersByTime(4999);
      expect(revoke).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1);
      expect(revoke).toHaveBeenCalledWith(clicked[0].href);
    } finally {
      vi.useRealTimers();
    }
  });
});
