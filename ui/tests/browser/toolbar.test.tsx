import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cdp, page, userEvent } from "vitest/browser";
import { createRoot, type Root } from "react-dom/client";
import { flushSync } from "react-dom";
import { useRef, useState } from "react";
import { InkToolbar } from "../../ink/toolbar";
import { freshDefaultSetting, sliderFromWidth, type InkSetting } from "../../ink";
import "../../shelf/theme.css";
import { toScreen } from "./input";
import { animationsDone } from "./settle";

// ---- real input through CDP (the test page is a scaled iframe) ----

async function mouse(type: "mouseMoved" | "mousePressed" | "mouseReleased", x: number, y: number, button: "left" | "right" | "none" = "left") {
  const p = toScreen(x, y);
  const buttons = type === "mouseReleased" || button === "none" ? 0 : button === "right" ? 2 : 1;
  await cdp().send("Input.dispatchMouseEvent", { type, x: p.x, y: p.y, button, buttons, clickCount: type === "mouseMoved" ? 0 : 1 });
}

async function click(el: Element, button: "left" | "right" = "left") {
  const c = centre(el);
  await mouse("mousePressed", c.x, c.y, button);
  await mouse("mouseReleased", c.x, c.y, button);
}

const centre = (el: Element) => {
  const r = el.getBoundingClientRect();
  return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
};
const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));

// ---- a reader-like screen around the toolbar ----

let latest: InkSetting;
let toggles = 0;

function Screen({ initial, editable = true }: { initial: InkSetting; editable?: boolean }) {
  const [setting, setSetting] = useState(initial);
  const [edit, setEdit] = useState(editable);
  const area = useRef<HTMLDivElement>(null);
  latest = setting;
  return (
    <div className="test-screen" style={{ position: "fixed", inset: 0, display: "flex", flexDirection: "column" }}>
      <div style={{ height: 60, flex: "none" }} />
      <div ref={area} className="test-stage" style={{ flex: 1 }} />
      <InkToolbar
        setting={setting}
        onSettingChange={setSetting}
        editable={edit}
        canUndo={false}
        canRedo={true}
        onUndo={() => {}}
        onRedo={() => {}}
        onOpenPages={() => {}}
        onToggleEdit={() => {
          toggles++;
          setEdit((e) => !e);
        }}
        area={area}
      />
    </div>
  );
}

let root: Root | null = null;
let host: HTMLDivElement;

async function mount(initial: Partial<InkSetting> = {}, editable = true) {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  flushSync(() => root!.render(<Screen initial={{ ...freshDefaultSetting(), ...initial }} editable={editable} />));
  await frames();
}

const q = <T extends Element = HTMLElement>(sel: string) => document.querySelector<T>(sel)!;
const byLabel = (label: string) => q(`[aria-label="${label}"]`);
const bar = () => q(".tb");
const shownWidth = () => q(".tb-width-num").textContent;
const barPos = () => ({ x: parseFloat(bar().style.left), y: parseFloat(bar().style.top) });

beforeEach(async () => {
  localStorage.clear();
  toggles = 0;
  await page.viewport(1000, 700);
});

afterEach(() => {
  root?.unmount();
  root = null;
  host?.remove();
});

describe("tools and widths", () => {
  it("takes the remembered width of the pen and the highlighter, and the eraser keeps what is shown", async () => {
    await mount({ width: 3, widths: { pen: 3, highlighter: 24 } });
    expect(shownWidth()).toBe("3.0");
    await click(byLabel("荧光笔"));
    expect(latest.tool).toBe("highlighter");
    expect(shownWidth()).toBe("24");
    expect(byLabel("荧光笔").className).toContain("is-on");
    await click(byLabel("钢笔"));
    expect(shownWidth()).toBe("3.0");
    await click(byLabel("橡皮擦"));
    expect(latest.tool).toBe("eraser");
    expect(shownWidth()).toBe("3.0");
  });

  it("a width set while the eraser is chosen becomes the pen's width", async () => {
    await mount({ tool: "eraser", width: 2.5 });
    await click(byLabel("笔宽"));
    const field = q<HTMLInputElement>('[aria-label="笔宽数值"]');
    await userEvent.clear(field);
    await userEvent.type(field, "7");
    await userEvent.keyboard("{Enter}");
    expect(latest.widths).toEqual({ pen: 7, highlighter: 24 });
    await click(byLabel("荧光笔"));
    await click(byLabel("钢笔"));
    expect(shownWidth()).toBe("7.0");
  });

  it("reads the typed width by its rules", async () => {
    await mount();
    await click(byLabel("笔宽"));
    const field = q<HTMLInputElement>('[aria-label="笔宽数值"]');
    const enter = async (typed: string) => {
      await userEvent.clear(field);
      await userEvent.type(field, typed);
      await userEvent.keyboard("{Enter}");
      return latest.width;
    };
    expect(await enter("12abc.5")).toBe(12.5);
    expect(field.value).toBe("13");
    expect(await enter("0")).toBe(12.5);
    expect(field.value).toBe("13");
    expect(await enter("900")).toBe(500);
    expect(await enter("2.46")).toBe(2.5);
    expect(field.value).toBe("2.5");
    await userEvent.clear(field);
    await userEvent.type(field, "123456789");
    expect(field.value).toBe("12345");
  });

  it("the slider runs on the logarithmic scale", async () => {
    await mount({ width: 24, widths: { pen: 24, highlighter: 24 } });
    await click(byLabel("笔宽"));
    const slider = q(".tb-wslider");
    expect(slider.getAttribute("aria-valuenow")).toBe("511");
    slider.focus();
    await userEvent.keyboard("{ArrowUp}");
    expect(latest.width).toBe(widthAt(512));
    expect(latest.widths.pen).toBe(widthAt(512));
  });

  it.each([
    ["upright, over a horizontal bar", "h", "vertical"],
    ["lying, beside a vertical bar", "v", "horizontal"],
  ] as const)("the slider drags %s, from the least width at one end to the most at the other", async (_name, bar, orientation) => {
    localStorage.setItem("pennark.toolbar.orient", bar);
    await mount({ width: 24, widths: { pen: 24, highlighter: 24 } });
    await click(byLabel("笔宽"));
    const slider = q(".tb-wslider");
    expect(slider.getAttribute("aria-orientation")).toBe(orientation);
    const r = slider.getBoundingClientRect();
    expect(orientation === "vertical" ? r.height : r.width).toBeGreaterThan(140);
    // From the middle to past the max end, then to past the min end, with real mouse input.
    const mid = { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    const far = orientation === "vertical" ? { x: mid.x, y: r.top - 30 } : { x: r.right + 30, y: mid.y };
    const near = orientation === "vertical" ? { x: mid.x, y: r.bottom + 30 } : { x: r.left - 30, y: mid.y };
    await mouse("mousePressed", mid.x, mid.y);
    expect(Math.abs(sliderFromWidth(latest.width) - 500)).toBeLessThan(15);
    await mouse("mouseMoved", far.x, far.y);
    expect(latest.width).toBe(500);
    await mouse("mouseMoved", near.x, near.y);
    expect(latest.width).toBe(1);
    await mouse("mouseReleased", near.x, near.y);
  });

  it("flips the pen shape and says which one is on", async () => {
    await mount();
    await click(byLabel("自由画（点击改成直线）"));
    expect(latest.penShape).toBe("line");
    const shape = byLabel("直线模式（点击改回自由画）");
    expect(shape.getAttribute("aria-pressed")).toBe("true");
    expect(shape.title).toBe("当前：直线 · 点一下回到自由画");
  });
});

function widthAt(position: number) {
  const w = Math.pow(500, position / 1000);
  return w < 10 ? Math.round(w * 10) / 10 : Math.round(w);
}

describe("bar", () => {
  it("labels its controls and collapses to grip and switch when editing is off", async () => {
    await mount();
    expect(bar().getAttribute("role")).toBe("toolbar");
    expect(bar().getAttribute("aria-label")).toBe("标注工具");
    expect(bar().getAttribute("aria-orientation")).toBe("horizontal");
    expect(byLabel("撤销").hasAttribute("disabled")).toBe(true);
    expect(byLabel("重做").hasAttribute("disabled")).toBe(false);
    await click(byLabel("关闭编辑"));
    expect(toggles).toBe(1);
    expect(bar().className).toContain("is-collapsed");
    expect(bar().querySelectorAll("button")).toHaveLength(1);
    expect(byLabel("开启编辑").title).toBe("开启编辑，此时手势不翻页");
  });

  it("reveals the tools for 240 ms when editing turns on, not at all with reduced motion", async () => {
    await mount({}, false);
    expect(bar().className).toContain("is-collapsed");
    await click(byLabel("开启编辑"));
    expect(bar().className).toContain("is-opening");
    expect(getComputedStyle(bar()).animationName).toBe("tb-reveal-h");
    await expect.poll(() => bar().className, { timeout: 1000 }).not.toContain("is-opening");

    await cdp().send("Emulation.setEmulatedMedia", { features: [{ name: "prefers-reduced-motion", value: "reduce" }] });
    try {
      await click(byLabel("关闭编辑"));
      await click(byLabel("开启编辑"));
      expect(bar().className).not.toContain("is-opening");
    } finally {
      await cdp().send("Emulation.setEmulatedMedia", { features: [] });
    }
  });

  it("sits at the default place: centred over the bottom, or at the right edge when vertical", async () => {
    await mount();
    const stage = q(".test-stage").getBoundingClientRect();
    const b = bar().getBoundingClientRect();
    expect(b.left).toBeCloseTo(stage.left + (stage.width - b.width) / 2, 0);
    expect(b.bottom).toBeCloseTo(stage.bottom - 18, 0);
    await click(byLabel("改为竖排工具栏"));
    expect(localStorage.getItem("pennark.toolbar.orient")).toBe("v");
    const v = bar().getBoundingClientRect();
    expect(bar().className).toContain("is-v");
    expect(v.right).toBeCloseTo(stage.right - 14, 0);
    expect(v.top + v.height / 2).toBeCloseTo(stage.top + stage.height / 2, 0);
    expect(localStorage.getItem("pennark.toolbar.pos")).toBeNull();
  });

  it("a dragged bar keeps its place across an orientation change and a restart", async () => {
    await mount();
    const grip = centre(q(".tb-grip"));
    await mouse("mousePressed", grip.x, grip.y);
    // Up to where the taller vertical bar fits too, so no clamping is involved.
    await mouse("mouseMoved", grip.x - 60, grip.y - 200);
    await mouse("mouseMoved", grip.x - 120, grip.y - 540);
    await mouse("mouseReleased", grip.x - 120, grip.y - 540);
    const placed = barPos();
    expect(placed.y).toBeGreaterThan(70);
    expect(JSON.parse(localStorage.getItem("pennark.toolbar.pos")!)).toEqual(placed);
    await click(byLabel("改为竖排工具栏"));
    expect(bar().className).toContain("is-v");
    expect(barPos()).toEqual(placed);

    root!.unmount();
    host.remove();
    await mount();
    expect(bar().className).toContain("is-v");
    expect(barPos()).toEqual(placed);
  });

  it("drags only from the bar itself, and stays inside the reading area", async () => {
    await mount();
    const before = barPos();
    const pen = centre(byLabel("钢笔"));
    await mouse("mousePressed", pen.x, pen.y);
    await mouse("mouseMoved", pen.x - 100, pen.y - 100);
    await mouse("mouseReleased", pen.x - 100, pen.y - 100);
    expect(barPos()).toEqual(before);
    expect(localStorage.getItem("pennark.toolbar.pos")).toBeNull();

    const grip = centre(q(".tb-grip"));
    await mouse("mousePressed", grip.x, grip.y);
    await mouse("mouseMoved", grip.x - 2000, grip.y - 2000);
    await mouse("mouseReleased", grip.x - 2000, grip.y - 2000);
    const stage = q(".test-stage").getBoundingClientRect();
    expect(bar().getBoundingClientRect().left).toBeCloseTo(stage.left + 10, 0);
    expect(bar().getBoundingClientRect().top).toBeCloseTo(stage.top + 10, 0);
  });

  it("a shrinking window pulls the bar back inside but leaves the stored place alone", async () => {
    localStorage.setItem("pennark.toolbar.pos", JSON.stringify({ x: 250, y: 500 }));
    await mount();
    expect(barPos()).toEqual({ x: 250, y: 500 });
    await page.viewport(700, 500);
    await expect.poll(() => bar().getBoundingClientRect().right).toBeLessThanOrEqual(690 + 0.5);
    expect(bar().getBoundingClientRect().bottom).toBeLessThanOrEqual(490 + 0.5);
    expect(JSON.parse(localStorage.getItem("pennark.toolbar.pos")!)).toEqual({ x: 250, y: 500 });
  });

  it("ignores an unreadable stored place and orientation", async () => {
    localStorage.setItem("pennark.toolbar.pos", '{"x":"12","y":4}');
    localStorage.setItem("pennark.toolbar.orient", "sideways");
    await mount();
    expect(bar().className).toContain("is-h");
    const stage = q(".test-stage").getBoundingClientRect();
    expect(bar().getBoundingClientRect().bottom).toBeCloseTo(stage.bottom - 18, 0);
  });
});

describe("popovers", () => {
  it("picks a preset colour and closes", async () => {
    await mount();
    await click(byLabel("颜色"));
    expect(byLabel("颜色").getAttribute("aria-expanded")).toBe("true");
    const pop = q('.tb-pop[aria-label="选择颜色"]');
    const swatches = [...pop.querySelectorAll(".tb-swatch")];
    expect(swatches.map((s) => s.getAttribute("aria-label"))).toEqual(["颜色 #1F3A5F", "颜色 #B5443A", "颜色 #2E2620", "颜色 #3E5C4B"]);
    expect(swatches[0].className).toContain("is-on");
    expect(swatches[1].getAttribute("title")).toBe("#B5443A · 长按或右键可修改这个预设");
    await click(swatches[1]);
    expect(latest.color).toBe("#B5443A");
    expect(document.querySelector(".tb-pop")).toBeNull();
  });

  it("opens above a horizontal bar and left of a vertical one", async () => {
    await mount();
    await click(byLabel("笔宽"));
    await animationsDone();
    const pop = q(".tb-pop").getBoundingClientRect();
    expect(pop.bottom).toBeCloseTo(bar().getBoundingClientRect().top - 10, 0);
    await userEvent.keyboard("{Escape}");
    await click(byLabel("改为竖排工具栏"));
    await click(byLabel("笔宽"));
    await animationsDone();
    const vpop = q(".tb-pop").getBoundingClientRect();
    expect(vpop.right).toBeCloseTo(bar().getBoundingClientRect().left - 10, 0);
    const btn = byLabel("笔宽").getBoundingClientRect();
    expect(vpop.top + vpop.height / 2).toBeCloseTo(btn.top + btn.height / 2, 0);
  });

  it("closes on a press outside, on its own button and on Escape, which the screen never sees", async () => {
    await mount();
    let screenEscapes = 0;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") screenEscapes++;
    };
    window.addEventListener("keydown", onKey);
    try {
      await click(byLabel("颜色"));
      await mouse("mousePressed", 300, 200);
      await mouse("mouseReleased", 300, 200);
      expect(document.querySelector(".tb-pop")).toBeNull();

      await click(byLabel("颜色"));
      await click(byLabel("颜色"));
      expect(document.querySelector(".tb-pop")).toBeNull();

      await click(byLabel("笔宽"));
      await userEvent.keyboard("{Escape}");
      expect(document.querySelector(".tb-pop")).toBeNull();
      expect(screenEscapes).toBe(0);
      await userEvent.keyboard("{Escape}");
      expect(screenEscapes).toBe(1);
    } finally {
      window.removeEventListener("keydown", onKey);
    }
  });

  it("a long press opens the picker on that preset and the release does not pick it", async () => {
    await mount();
    await click(byLabel("颜色"));
    const red = q('.tb-pop [aria-label="颜色 #B5443A"]');
    const c = centre(red);
    await mouse("mousePressed", c.x, c.y);
    await expect.poll(() => document.querySelector('[role="dialog"].cp')).not.toBeNull();
    expect(document.querySelector(".tb-pop")).toBeNull();
    await mouse("mouseReleased", c.x, c.y);
    await frames();
    expect(latest.color).toBe("#1F3A5F");
    expect(document.querySelector(".cp")).toBeTruthy();
    const edited = q(".cp-swatch.is-edit");
    expect(edited.getAttribute("aria-label")).toBe("把当前颜色存进预设 2");
    expect(edited.title).toBe("更新预设 2 为 #1F3A5F");
  });

  it("a short press picks, a right-click opens the picker at once", async () => {
    await mount();
    await click(byLabel("颜色"));
    await click(q('.tb-pop [aria-label="颜色 #3E5C4B"]'), "right");
    expect(document.querySelector(".tb-pop")).toBeNull();
    expect(q(".cp-swatch.is-edit").getAttribute("aria-label")).toBe("把当前颜色存进预设 4");
    expect(latest.color).toBe("#1F3A5F");
  });

  it("a window resize closes an open popover", async () => {
    await mount();
    await click(byLabel("颜色"));
    expect(document.querySelector(".tb-pop")).toBeTruthy();
    await page.viewport(900, 650);
    await expect.poll(() => document.querySelector(".tb-pop")).toBeNull();
    expect(byLabel("颜色").getAttribute("aria-expanded")).toBe("false");
  });

  it("turning editing off closes an open popover", async () => {
    await mount();
    await click(byLabel("笔宽"));
    expect(document.querySelector(".tb-pop")).toBeTruthy();
    await click(byLabel("关闭编辑"));
    expect(document.querySelector(".tb-pop")).toBeNull();
  });
});
