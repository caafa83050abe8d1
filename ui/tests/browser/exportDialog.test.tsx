import { afterEach, describe, expect, it, vi } from "vitest";
import { createRoot, type Root } from "react-dom/client";
import { flushSync } from "react-dom";
import { ExportDialog } from "../../export";
import type { Book, Page } from "../../store";
import "../../shelf/theme.css";

const book: Book = { id: "b1", title: "山海经笔记", coverColor: "#b5443a", createdAt: 0, updatedAt: 0, lastPageOrder: 0, pageCount: 2 };
const pages: Page[] = [0, 1].map((order) => ({ id: `p${order}`, bookId: "b1", order, kind: "blank", pattern: "ruled", width: 1240, height: 1754 }));

const $ = (selector: string) => document.querySelector<HTMLElement>(selector);
const text = (selector: string) => $(selector)?.textContent ?? null;
const until = (read: () => unknown) => expect.poll(read, { timeout: 10_000 });

describe("export dialog", () => {
  let root: Root | null = null;
  let host: HTMLDivElement;
  afterEach(() => {
    root?.unmount();
    root = null;
    host.remove();
    delete (window as unknown as Record<string, unknown>).__PENNARK_HOST__;
    vi.restoreAllMocks();
  });

  function open(props: Partial<Parameters<typeof ExportDialog>[0]> = {}) {
    const onClose = vi.fn();
    const save = vi.fn();
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    flushSync(() =>
      root!.render(
        <ExportDialog book={book} pages={pages} currentIndex={0} save={save} onClose={onClose} strokesOf={async () => []} {...props} />,
      ),
    );
    return { onClose, save };
  }

  const escape = () => {
    const event = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
    document.body.dispatchEvent(event);
    return event;
  };

  it("takes Escape ahead of the screen behind: closes when idle, cancels the export while busy", async () => {
    // The reader behind listens on the bubble phase and leaves the book on Escape.
    const behind = vi.fn();
    window.addEventListener("keydown", behind);
    try {
      let release!: () => void;
      const gate = new Promise<void>((resolve) => (release = resolve));
      const { onClose, save } = open({ strokesOf: () => gate.then(() => []) });
      $(".ex-start")!.click();
      await until(() => text(".ex-start")).toBe("正在导出…");
      expect(escape().defaultPrevented).toBe(true);
      release();
      await until(() => text(".ex-start")).toBe("导出");
      expect(onClose).not.toHaveBeenCalled();
      expect(save).not.toHaveBeenCalled();

      expect(escape().defaultPrevented).toBe(true);
      expect(onClose).toHaveBeenCalledTimes(1);
      expect(behind).not.toHaveBeenCalled();
    } finally {
      window.removeEventListener("keydown", behind);
    }
  });

  it("inside the host, shows the name the file was saved under, or why it was not saved", async () => {
    const listeners = new Map<string, (payload: unknown) => void>();
    (window as unknown as Record<string, unknown>).__PENNARK_HOST__ = {
      invoke: async () => null,
      listen: (name: string, callback: (payload: unknown) => void) => {
        listeners.set(name, callback);
        return () => listeners.delete(name);
      },
    };
    const { save } = open();
    await until(() => listeners.has("download:done")).toBe(true);
    const emit = listeners.get("download:done")!;

    $(".ex-start")!.click();
    await until(() => save.mock.calls.length).toBe(1);
    const offered = save.mock.calls[0][1] as string;
    await until(() => text(".ex-result p")).toBe(`已导出 2 页：${offered}`);
    emit({ name: "别的文件.pennark", ok: true, path: "/home/u/下载/别的文件.pennark" });
    emit({ name: offered, ok: true, path: "/home/u/下载/山海经笔记 (2).pdf" });
    await until(() => text(".ex-result p")).toBe("已导出 2 页：山海经笔记 (2).pdf");

    $(".ex-start")!.click();
    await until(() => save.mock.calls.length).toBe(2);
    vi.spyOn(console, "error").mockImplementation(() => {});
    emit({ name: offered, ok: false, error: "磁盘已满" });
    await until(() => text(".ex-error")).toBe("PDF 文件没有保存：磁盘已满");
    expect($(".ex-result")).toBeNull();
    emit({ name: offered, ok: false });
    await until(() => text(".ex-error")).toBe("PDF 文件没有保存");

    root!.unmount();
    root = null;
    expect(listeners.has("download:done")).toBe(false);
  });
});
