// Every dialog of the program, driven by the real keyboard: focus moves in on
// open, Tab and Shift+Tab never leave it, the page behind is inert, Escape
// closes (unless busy) and focus goes back to the button that opened it.
import { afterEach, describe, expect, it, vi } from "vitest";
import { userEvent } from "vitest/browser";
import { createRoot, type Root } from "react-dom/client";
import { flushSync } from "react-dom";
import { useState, type ReactNode } from "react";
import { Dialog, DialogTitle, focusablesIn } from "../../common";
import { DeleteConfirm } from "../../shelf/DeleteConfirm";
import { ExportDialog } from "../../export";
import { book, dialogs, pages, type Render } from "./dialogList";
import "../../shelf/theme.css";

const behind = vi.fn();

function Screen({ render }: { render: Render }) {
  const [opener, setOpener] = useState<HTMLElement | null>(null);
  return (
    <div className="kb-screen">
      <button type="button" className="kb-behind" onClick={behind}>
        背后的按钮
      </button>
      <button type="button" className="kb-opener" onClick={(event) => setOpener(event.currentTarget)}>
        打开
      </button>
      <input className="kb-field" aria-label="背后的输入框" />
      {opener && render(() => setOpener(null), opener)}
    </div>
  );
}

const $ = <T extends HTMLElement = HTMLElement>(selector: string) => document.querySelector<T>(selector);
const modal = () => $('[aria-modal="true"]');
const nameOf = (dialog: HTMLElement) => {
  const by = dialog.getAttribute("aria-labelledby");
  return by ? document.getElementById(by)?.textContent : dialog.getAttribute("aria-label");
};
const focusInside = () => modal()?.contains(document.activeElement) ?? false;

let root: Root | null = null;
let host: HTMLDivElement | null = null;

function mount(node: ReactNode) {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  flushSync(() => root!.render(node));
}

afterEach(() => {
  root?.unmount();
  host?.remove();
  root = null;
  host = null;
  behind.mockReset();
});

async function openByKeyboard(render: Render): Promise<{ opener: HTMLElement; dialog: HTMLElement }> {
  mount(<Screen render={render} />);
  const opener = $(".kb-opener")!;
  opener.focus();
  await userEvent.keyboard("{Enter}");
  await expect.poll(focusInside).toBe(true);
  return { opener, dialog: modal()! };
}

describe.each(dialogs)("$name by keyboard", ({ name, render }) => {
  it("keeps Tab inside, makes the page behind inert, and closes on Escape back to its opener", async () => {
    const { opener, dialog } = await openByKeyboard(render);
    expect(nameOf(dialog)).toBe(name);
    expect(["dialog", "alertdialog"]).toContain(dialog.getAttribute("role"));
    expect(opener.closest("[inert]")).not.toBeNull();
    expect($(".kb-field")!.closest("[inert]")).not.toBeNull();

    // Round the dialog once and a bit more each way: focus is inside after every press.
    const presses = focusablesIn(dialog).length + 2;
    const seen = new Set<Element | null>();
    for (const key of ["{Tab}", "{Shift>}{Tab}{/Shift}"]) {
      for (let i = 0; i < presses; i++) {
        await userEvent.keyboard(key);
        expect(focusInside(), `${key} press ${i + 1}`).toBe(true);
        seen.add(document.activeElement);
      }
    }
    expect(seen.size).toBe(Math.max(1, focusablesIn(dialog).length));
    expect(behind).not.toHaveBeenCalled();

    await userEvent.keyboard("{Escape}");
    await expect.poll(modal).toBeNull();
    expect(document.activeElement).toBe(opener);
    expect(opener.closest("[inert]")).toBeNull();
  });
});

describe("busy dialogs", () => {
  it("the frame ignores Escape and the scrim while busy, and closes on them once done", async () => {
    const onClose = vi.fn();
    function Busy({ busy }: { busy: boolean }) {
      return (
        <Dialog className="dialog" scrimClassName="kb-scrim" busy={busy} onClose={onClose}>
          <DialogTitle>正在工作</DialogTitle>
          <button type="button" className="btn-primary">
            好
          </button>
        </Dialog>
      );
    }
    mount(<Busy busy />);
    await expect.poll(focusInside).toBe(true);
    expect(document.activeElement?.textContent).toBe("好");
    await userEvent.keyboard("{Escape}");
    $(".kb-scrim")!.click();
    expect(onClose).not.toHaveBeenCalled();
    flushSync(() => root!.render(<Busy busy={false} />));
    await userEvent.keyboard("{Escape}");
    expect(onClose).toHaveBeenCalledTimes(1);
    $(".kb-scrim")!.click();
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it("the delete confirmation stays up on Escape while the deletion runs", async () => {
    let finish!: () => void;
    const { opener } = await openByKeyboard((close) => (
      <DeleteConfirm book={book} onCancel={close} onConfirm={() => new Promise<void>((resolve) => (finish = () => (close(), resolve())))} />
    ));
    expect(document.activeElement?.textContent).toBe("取消");
    await userEvent.keyboard("{Tab}{Enter}");
    await expect.poll(() => modal()?.getAttribute("aria-busy")).toBe("true");
    await userEvent.keyboard("{Escape}");
    expect(modal()).not.toBeNull();
    finish();
    await expect.poll(modal).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("Escape during a PDF export stops the export and keeps the dialog", async () => {
    let release!: () => void;
    const gate = new Promise<Awaited<ReturnType<NonNullable<Parameters<typeof ExportDialog>[0]["strokesOf"]>>>>(
      (resolve) => (release = () => resolve([])),
    );
    const save = vi.fn();
    await openByKeyboard((close) => <ExportDialog book={book} pages={pages} currentIndex={0} save={save} onClose={close} strokesOf={() => gate} />);
    $(".ex-start")!.focus();
    await userEvent.keyboard("{Enter}");
    await expect.poll(() => $(".ex-start")?.textContent).toBe("正在导出…");
    await userEvent.keyboard("{Escape}");
    release();
    await expect.poll(() => $(".ex-start")?.textContent).toBe("导出");
    expect(modal()).not.toBeNull();
    expect(save).not.toHaveBeenCalled();
  });
});
