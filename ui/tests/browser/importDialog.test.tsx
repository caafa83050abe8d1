import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { page, userEvent } from "vitest/browser";
import { createRoot, type Root } from "react-dom/client";
import { flushSync } from "react-dom";
import { ImportDialog } from "../../import";
import { getBook, listBooks, listPages } from "../../store";
import "../../shelf/theme.css";
import { fixtureFile, makePdf } from "./fixtures";

let root: Root | null = null;
let host: HTMLElement | null = null;

function open() {
  const onClose = vi.fn();
  const onDone = vi.fn();
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  flushSync(() => root!.render(<ImportDialog onClose={onClose} onDone={onDone} />));
  return { onClose, onDone };
}

beforeEach(async () => {
  await page.viewport(1000, 760);
});

afterEach(() => {
  root?.unmount();
  host?.remove();
  root = null;
  host = null;
  vi.restoreAllMocks();
});

const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector);
const fileInput = () => $<HTMLInputElement>(".imp-drop input[type=file]")!;
const startButton = () => page.getByRole("button", { name: /开始导入|正在导入…/ });
const tab = (name: string) => page.getByRole("tab", { name });

async function upload(files: File[]) {
  await userEvent.upload(fileInput(), files);
}

function drop(target: Element, files: File[]): DragEvent {
  const data = new DataTransfer();
  for (const f of files) data.items.add(f);
  const over = new DragEvent("dragover", { dataTransfer: data, bubbles: true, cancelable: true });
  target.dispatchEvent(over);
  const event = new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true });
  target.dispatchEvent(event);
  expect(over.defaultPrevented).toBe(true);
  return event;
}

function pdfNamed(name: string, bytes: Uint8Array): File {
  return new File([bytes as BlobPart], name, { type: "application/pdf" });
}

const refused = "这个 PDF 打不开，可能已损坏或设有密码";

describe("import dialog", () => {
  it("shows its texts and takes a PDF, counting its pages", async () => {
    open();
    await expect.element(page.getByRole("dialog", { name: "导入资料" })).toBeVisible();
    expect($(".imp-head")!.textContent).toContain("导入后仍可增删页面、随时批注");
    expect([...document.querySelectorAll(".imp-tab")].map((t) => [t.textContent, t.classList.contains("is-on")])).toEqual([
      ["PDF", true],
      ["图片", false],
      ["空白页", false],
    ]);
    expect($(".imp-drop")!.textContent).toBe("把 PDF 拖到这里或点击选择文件 · 单本最大 200 MB");
    expect(fileInput().accept).toBe("application/pdf,.pdf");
    expect(fileInput().multiple).toBe(false);
    expect($(".imp-notice")!.textContent).toBe("资料只存在这台设备上。重要内容记得定期导出备份。");
    await expect.element(startButton()).toBeDisabled();

    await upload([pdfNamed("小册子.pdf", makePdf([[200, 300], [200, 300]], 1536))]);
    await expect.element(page.getByText("共 2 页 · 2 KB")).toBeVisible();
    expect($(".imp-file .imp-badge")!.textContent).toBe("PDF");
    expect($(".imp-file-name")!.textContent).toBe("小册子.pdf");
    expect($(".imp-drop")!.classList.contains("has-file")).toBe(true);
    // The picker is cleared so the same file can be chosen again.
    expect(fileInput().value).toBe("");
    await expect.element(startButton()).toBeEnabled();

    await upload([pdfNamed("big.pdf", makePdf([[100, 100]], 3 * 1048576))]);
    await expect.element(page.getByText("共 1 页 · 3.0 MB")).toBeVisible();

    await page.getByRole("button", { name: "移除" }).click();
    expect($(".imp-file")).toBeNull();
    await expect.element(startButton()).toBeDisabled();
  });

  it("lets start before the page count is known", async () => {
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const read = Blob.prototype.arrayBuffer;
    vi.spyOn(Blob.prototype, "arrayBuffer").mockImplementation(async function (this: Blob) {
      await held;
      return read.call(this);
    });
    open();
    await upload([await fixtureFile("three.pdf")]);
    await expect.element(page.getByText(/ KB · 正在解析$/)).toBeVisible();
    await expect.element(startButton()).toBeEnabled();
    release();
    await expect.element(page.getByText(/^共 3 页 · 3 KB$/)).toBeVisible();
  });

  it.each([
    ["damaged.pdf"],
    ["locked.pdf"],
  ])("refuses %s with its own message and keeps no file", async (name) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    open();
    await upload([await fixtureFile(name)]);
    await expect.element(page.getByText(refused)).toBeVisible();
    expect($(".imp-error")!.textContent).toBe(refused);
    expect($(".imp-file")).toBeNull();
    await expect.element(startButton()).toBeDisabled();
    // The next choice clears the error.
    await upload([await fixtureFile("a.pdf")]);
    await expect.element(page.getByText(/^共 1 页/)).toBeVisible();
    expect($(".imp-error")).toBeNull();
  });

  it("takes the first dropped file as the PDF and refuses one that is no PDF, never letting a drop through", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    open();
    const zone = $(".imp-drop")!;
    const event = drop(zone, [await fixtureFile("a.pdf"), await fixtureFile("c.pdf")]);
    expect(event.defaultPrevented).toBe(true);
    await expect.element(page.getByText(/^共 1 页/)).toBeVisible();
    expect($(".imp-file-name")!.textContent).toBe("a.pdf");

    drop(zone, [await fixtureFile("b.png")]);
    await expect.element(page.getByText(refused)).toBeVisible();
    expect($(".imp-file")).toBeNull();

    // Drops beside the zone are swallowed too, on the dialog and on the page behind.
    expect(drop($(".imp-notice")!, [await fixtureFile("a.pdf")]).defaultPrevented).toBe(true);
    expect(drop(document.body, [await fixtureFile("a.pdf")]).defaultPrevented).toBe(true);
    expect($(".imp-file")).toBeNull();
  });

  it("shows the chosen images and keeps them when a drop brings none", async () => {
    open();
    await tab("图片").click();
    expect($(".imp-drop")!.textContent).toBe("选择图片，一张就是一页可以一次选多张，按选择顺序排列");
    expect(fileInput().accept).toBe("image/*");
    expect(fileInput().multiple).toBe(true);
    const png = await fixtureFile("b.png");
    const images = ["a.png", "b.png", "c.png"].map((name) => new File([png], name, { type: "image/png" }));
    await upload(images);
    await expect.element(page.getByText("已选 3 张图片")).toBeVisible();
    expect($(".imp-file .imp-badge")!.textContent).toBe("IMG");
    expect($(".imp-file-meta")!.textContent).toBe("a.png、b.png 等 3 个文件");

    drop($(".imp-drop")!, [new File(["x"], "notes.txt", { type: "text/plain" }), await fixtureFile("a.pdf")]);
    expect($(".imp-file-name")!.textContent).toBe("已选 3 张图片");

    drop($(".imp-drop")!, [new File(["x"], "notes.txt", { type: "text/plain" }), new File([png], "d.png", { type: "image/png" })]);
    await expect.element(page.getByText("已选 1 张图片")).toBeVisible();
    expect($(".imp-file-meta")!.textContent).toBe("d.png");

    await page.getByRole("button", { name: "移除" }).click();
    expect($(".imp-file")).toBeNull();
    await expect.element(startButton()).toBeDisabled();
  });

  it("keeps each tab's choice while switching", async () => {
    open();
    await upload([await fixtureFile("a.pdf")]);
    await expect.element(page.getByText(/^共 1 页/)).toBeVisible();
    await tab("图片").click();
    expect($(".imp-file")).toBeNull();
    await expect.element(startButton()).toBeDisabled();
    await upload([await fixtureFile("b.png"), await fixtureFile("d.jpg")]);
    await tab("空白页").click();
    await page.getByRole("button", { name: "5", exact: true }).click();
    await page.getByRole("textbox").fill("周记");

    await tab("PDF").click();
    expect($(".imp-file-name")!.textContent).toBe("a.pdf");
    await tab("图片").click();
    expect($(".imp-file-name")!.textContent).toBe("已选 2 张图片");
    await tab("空白页").click();
    await expect.element(page.getByRole("textbox")).toHaveValue("周记");
    await expect.element(page.getByRole("spinbutton", { name: "页数" })).toHaveValue(5);
    expect($(".imp-count.is-on")!.textContent).toBe("5");
  });

  it("clamps the page count field and floors a fraction when making the notebook", async () => {
    const { onDone } = open();
    await tab("空白页").click();
    expect($(".imp-hint")!.textContent).toBe("页面按 A4 比例、横线底纹生成，可直接在上面手写。");
    const field = page.getByRole("spinbutton", { name: "页数" });
    await expect.element(field).toHaveValue(1);
    expect($(".imp-count.is-on")!.textContent).toBe("1");
    for (const [typed, shown] of [["0", 1], ["", 1], ["500", 200], ["20", 20]] as const) {
      await field.fill(typed);
      await expect.element(field).toHaveValue(shown);
    }
    expect($(".imp-count.is-on")!.textContent).toBe("20");
    await field.fill("3.5");
    await expect.element(field).toHaveValue(3.5);
    expect($(".imp-count.is-on")).toBeNull();

    await page.getByRole("textbox").fill("   ");
    await startButton().click();
    await expect.poll(() => onDone.mock.calls.length).toBe(1);
    const bookId = onDone.mock.calls[0][0] as string;
    expect((await getBook(bookId))?.title).toBe("新笔记");
    expect(await listPages(bookId)).toHaveLength(3);
  });

  it("imports a PDF with progress, stays busy after it is done and hands over the book", async () => {
    const { onDone, onClose } = open();
    await upload([await fixtureFile("three.pdf", "论文.pdf")]);
    await expect.element(page.getByText(/^共 3 页/)).toBeVisible();
    const stages: string[] = [];
    const widths: number[] = [];
    const watcher = new MutationObserver(() => {
      const text = $(".imp-progress-text")?.textContent;
      if (text && stages.at(-1) !== text) stages.push(text);
      const width = parseFloat($<HTMLElement>(".imp-bar-fill")?.style.width ?? "");
      if (!Number.isNaN(width)) widths.push(width);
    });
    watcher.observe(host!, { subtree: true, childList: true, characterData: true, attributes: true });
    await startButton().click();
    await expect.poll(() => onDone.mock.calls.length).toBe(1);
    watcher.disconnect();

    expect(stages.at(-1)).toBe("完成 3 / 3");
    expect(stages.length).toBeGreaterThan(1);
    // The bar only moves forward: never from full back to a stage's own share.
    expect(widths).toEqual([...widths].sort((a, b) => a - b));
    expect($<HTMLElement>(".imp-bar-fill")!.style.width).toBe("100%");
    await expect.element(startButton()).toHaveTextContent("正在导入…");
    await expect.element(startButton()).toBeDisabled();
    await expect.element(page.getByRole("button", { name: "取消" })).toBeDisabled();
    await expect.element(page.getByRole("button", { name: "关闭" })).toBeDisabled();
    await expect.element(tab("图片")).toBeDisabled();
    ($(".scrim") as HTMLElement).click();
    expect(onClose).not.toHaveBeenCalled();

    const bookId = onDone.mock.calls[0][0] as string;
    expect(await getBook(bookId)).toMatchObject({ title: "论文", pageCount: 3 });
  });

  it("cancels a running import between pages: nothing stored, the choice kept, no error", async () => {
    const { onDone } = open();
    const before = (await listBooks()).length;
    await upload([await fixtureFile("three.pdf", "论文.pdf")]);
    await expect.element(page.getByText(/^共 3 页/)).toBeVisible();
    // 取消 is pressed the moment the first page is being read.
    const watcher = new MutationObserver(() => {
      if ($(".imp-progress-text")?.textContent?.startsWith("正在读取版面")) {
        watcher.disconnect();
        $<HTMLButtonElement>(".imp-cancel")!.click();
      }
    });
    watcher.observe(host!, { subtree: true, childList: true, characterData: true });
    await startButton().click();
    await expect.element(startButton()).toHaveTextContent("开始导入");
    watcher.disconnect();
    expect(onDone).not.toHaveBeenCalled();
    expect($(".imp-error")).toBeNull();
    expect($(".imp-progress")).toBeNull();
    expect($(".imp-file-name")!.textContent).toBe("论文.pdf");
    expect(await listBooks()).toHaveLength(before);
  });

  it("shows an import's failure, leaves busy and keeps the choice", async () => {
    const { onDone } = open();
    await tab("图片").click();
    await upload([await fixtureFile("b.png"), new File(["not an image"], "broken.png", { type: "image/png" })]);
    vi.spyOn(console, "error").mockImplementation(() => {});
    await startButton().click();
    await expect.element(page.getByText("图片读取失败")).toBeVisible();
    expect(onDone).not.toHaveBeenCalled();
    expect($(".imp-progress")).toBeNull();
    await expect.element(startButton()).toHaveTextContent("开始导入");
    await expect.element(startButton()).toBeEnabled();
    expect($(".imp-file-name")!.textContent).toBe("已选 2 张图片");
    expect(console.error).toHaveBeenCalled();
  });

  it("closes from the scrim, the close button, cancel and Escape", async () => {
    for (const how of ["scrim", "close", "cancel", "escape"] as const) {
      const { onClose } = open();
      if (how === "scrim") ($(".scrim") as HTMLElement).click();
      if (how === "close") await page.getByRole("button", { name: "关闭" }).click();
      if (how === "cancel") await page.getByRole("button", { name: "取消" }).click();
      if (how === "escape") await userEvent.keyboard("{Escape}");
      expect(onClose, how).toHaveBeenCalledTimes(1);
      // A click inside the dialog is not a click on the scrim.
      ($(".imp-notice") as HTMLElement).click();
      expect(onClose, how).toHaveBeenCalledTimes(1);
      root?.unmount();
      host?.remove();
    }
    root = null;
  });
});
