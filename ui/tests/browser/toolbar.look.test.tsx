import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cdp, page, userEvent } from "vitest/browser";
import { createRoot, type Root } from "react-dom/client";
import { flushSync } from "react-dom";
import { useRef, useState } from "react";
import { InkToolbar } from "../../ink/toolbar";
import { PenTestDialog } from "../../ink/pentest";
import { freshDefaultSetting } from "../../ink";
import "../../shelf/theme.css";
import { clickAt as click } from "./input";
import { animationsDone } from "./settle";

// Screenshots of the toolbar, its popovers, the colour picker and the pen test, for looking at.
const shots = "../../../build/shots";


const settle = animationsDone;
const byLabel = (label: string) => document.querySelector<HTMLElement>(`[aria-label="${label}"]`)!;

function Screen({ editable }: { editable: boolean }) {
  const [setting, setSetting] = useState({ ...freshDefaultSetting(), width: 3, widths: { pen: 3, highlighter: 24 } });
  const [edit, setEdit] = useState(editable);
  const area = useRef<HTMLDivElement>(null);
  return (
    <div style={{ position: "fixed", inset: 0, display: "flex", flexDirection: "column", background: "var(--desk)" }}>
      <div style={{ height: 56, flex: "none", borderBottom: "1px solid var(--line)", background: "var(--paper)" }} />
      <div ref={area} style={{ flex: 1, position: "relative" }}>
        <div style={{ position: "absolute", inset: "24px 20%", background: "var(--sheet)", boxShadow: "var(--shadow)" }} />
      </div>
      <InkToolbar
        setting={setting}
        onSettingChange={setSetting}
        editable={edit}
        canUndo={true}
        canRedo={false}
        onUndo={() => {}}
        onRedo={() => {}}
        onOpenPages={() => {}}
        onToggleEdit={() => setEdit((e) => !e)}
        area={area}
      />
    </div>
  );
}

let root: Root | null = null;
let host: HTMLDivElement | null = null;

function mount(node: React.ReactNode) {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  flushSync(() => root!.render(node));
}

async function theme(name: "light" | "dark") {
  document.documentElement.dataset.theme = name;
  await cdp().send("Emulation.setEmulatedMedia", { features: [{ name: "prefers-color-scheme", value: name }] });
}

beforeEach(async () => {
  localStorage.clear();
  await page.viewport(1100, 720);
  await theme("light");
});

afterEach(async () => {
  root?.unmount();
  host?.remove();
  await theme("light");
});

describe("toolbar look", () => {
  it("horizontal: bar, colour popover, width popover, picker, collapsed", async () => {
    mount(<Screen editable={true} />);
    await settle();
    await page.screenshot({ path: `${shots}/tb-h.png` });
    await click(byLabel("颜色"));
    await settle();
    await page.screenshot({ path: `${shots}/tb-colors.png` });
    await click(byLabel("颜色"));
    await click(byLabel("笔宽"));
    await settle();
    await page.screenshot({ path: `${shots}/tb-width.png` });
    await click(byLabel("笔宽"));
    await click(byLabel("颜色"));
    await click(byLabel("色盘：选取任意颜色"));
    await settle();
    expect(document.querySelector(".cp")).toBeTruthy();
    await page.screenshot({ path: `${shots}/tb-picker.png` });
    await click(byLabel("关闭编辑"));
    await settle();
    await page.screenshot({ path: `${shots}/tb-h-collapsed.png` });
  });

  it("vertical, dark: bar, width popover, picker, collapsed", async () => {
    localStorage.setItem("pennark.toolbar.orient", "v");
    await theme("dark");
    mount(<Screen editable={true} />);
    await settle();
    await page.screenshot({ path: `${shots}/tb-v-dark.png` });
    await click(byLabel("笔宽"));
    await settle();
    await page.screenshot({ path: `${shots}/tb-v-width.png` });
    await click(byLabel("笔宽"));
    await click(byLabel("颜色"));
    await click(byLabel("色盘：选取任意颜色"));
    await settle();
    await page.screenshot({ path: `${shots}/tb-v-picker.png` });
    await userEvent.keyboard("{Escape}");
    await click(byLabel("关闭编辑"));
    await settle();
    expect(getComputedStyle(document.querySelector(".tb")!).borderTopLeftRadius).toBe("30px");
    await page.screenshot({ path: `${shots}/tb-v-collapsed.png` });
  });

  it("pen test", async () => {
    mount(<PenTestDialog onClose={() => {}} />);
    await settle();
    await page.screenshot({ path: `${shots}/pt-initial.png` });
  });
});
