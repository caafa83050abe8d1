import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { page, userEvent } from "vitest/browser";
import { createRoot, type Root } from "react-dom/client";
import { flushSync } from "react-dom";
import { useRef, useState } from "react";
import { InkToolbar } from "../../ink/toolbar";
import { freshDefaultSetting, hexToHsv, hsvToHex, type InkSetting } from "../../ink";
import "../../shelf/theme.css";
import { pointerAt } from "./input";
import { animationsDone } from "./settle";

// ---- real input through CDP (the test page is a scaled iframe) ----

async function mouse(type: "mouseMoved" | "mousePressed" | "mouseReleased", x: number, y: number) {
  await pointerAt(type, { x, y });
}

async function click(el: Element) {
  const r = el.getBoundingClientRect();
  await pressAt(r.left + r.width / 2, r.top + r.height / 2);
}

async function pressAt(x: number, y: number) {
  await mouse("mousePressed", x, y);
  await mouse("mouseReleased", x, y);
}

/** A point at fractions of an element's box. */
function at(el: Element, fx: number, fy: number) {
  const r = el.getBoundingClientRect();
  return { x: r.left + r.width * fx, y: r.top + r.height * fy };
}

function hexToCss(hex: string) {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
}

const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));

// ---- a reader-like screen around the toolbar ----

let latest: InkSetting;

function Screen({ initial }: { initial: InkSetting }) {
  const [setting, setSetting] = useState(initial);
  const [edit, setEdit] = useState(true);
  const area = useRef<HTMLDivElement>(null);
  latest = setting;
  return (
    <div style={{ position: "fixed", inset: 0, display: "flex", flexDirection: "column" }}>
      <div style={{ height: 60, flex: "none" }} />
      <div ref={area} style={{ flex: 1 }} />
      <InkToolbar
        setting={setting}
        onSettingChange={setSetting}
        editable={edit}
        canUndo={false}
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
let host: HTMLDivElement;

const q = <T extends Element = HTMLElement>(sel: string) => document.querySelector<T>(sel)!;
const byLabel = (label: string) => q(`[aria-label="${label}"]`);
const hexField = () => q<HTMLInputElement>('[aria-label="十六进制颜色"]');
const hueKnob = () => parseFloat(q(".cp-hue-knob").style.left);

async function openPicker(color = "#1F3A5F") {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  flushSync(() => root!.render(<Screen initial={{ ...freshDefaultSetting(), color }} />));
  await frames();
  await click(byLabel("颜色"));
  await click(byLabel("色盘：选取任意颜色"));
  await frames();
  expect(document.querySelector(".tb-pop")).toBeNull();
  return q('.cp[role="dialog"]');
}

async function typeHex(text: string) {
  await userEvent.clear(hexField());
  await userEvent.type(hexField(), text);
  await userEvent.keyboard("{Enter}");
}

beforeEach(async () => {
  localStorage.clear();
  await page.viewport(1000, 700);
});

afterEach(() => {
  root?.unmount();
  root = null;
  host?.remove();
});

describe("colour picker", () => {
  it("opens over the colour button with the setting's colour", async () => {
    const cp = await openPicker();
    expect(cp.getAttribute("aria-label")).toBe("选择颜色");
    expect(cp.getBoundingClientRect().width).toBe(236);
    const button = byLabel("颜色").getBoundingClientRect();
    await animationsDone();
    expect(cp.getBoundingClientRect().bottom).toBeCloseTo(button.top - 10, 0);
    expect(cp.getBoundingClientRect().left + 118).toBeCloseTo(button.left + button.width / 2, 0);
    expect(hexField().value).toBe("1F3A5F");
    expect([...cp.querySelectorAll(".cp-swatch")].map((s) => s.getAttribute("title"))).toEqual([
      "把 #1F3A5F 存进预设 1",
      "把 #1F3A5F 存进预设 2",
      "把 #1F3A5F 存进预设 3",
      "把 #1F3A5F 存进预设 4",
    ]);
    expect(cp.querySelector(".cp-swatch.is-edit")).toBeNull();
  });

  it("a drag in the square previews live, and Escape puts the blue back without reaching the screen", async () => {
    let screenEscapes = 0;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") screenEscapes++;
    };
    window.addEventListener("keydown", onKey);
    try {
      await openPicker();
      const sv = q(".cp-sv");
      const start = at(sv, 0.5, 0.5);
      await mouse("mousePressed", start.x, start.y);
      const end = at(sv, 0.9, 0.1);
      await mouse("mouseMoved", end.x, end.y);
      // Live while the pointer is still down: the setting and the toolbar's swatch follow.
      expect(latest.color).toBe("#" + hexField().value);
      expect(latest.color).not.toBe("#1F3A5F");
      expect(q(".tb-color-dot").style.background).toBe(hexToCss(latest.color));
      // Captured: moving past the square's edge keeps dragging, clamped.
      const beyond = at(sv, 1.5, -0.5);
      await mouse("mouseMoved", beyond.x, beyond.y);
      await mouse("mouseReleased", beyond.x, beyond.y);
      const hsv = hexToHsv(latest.color);
      expect(hsv.s).toBeCloseTo(1, 2);
      expect(hsv.v).toBeCloseTo(1, 2);
      await userEvent.keyboard("{Escape}");
      expect(latest.color).toBe("#1F3A5F");
      expect(document.querySelector(".cp")).toBeNull();
      expect(screenEscapes).toBe(0);
    } finally {
      window.removeEventListener("keydown", onKey);
    }
  });

  it("a press outside keeps the new colour; 取消 restores", async () => {
    await openPicker();
    const p = at(q(".cp-sv"), 0.2, 0.2);
    await pressAt(p.x, p.y);
    const picked = latest.color;
    expect(picked).not.toBe("#1F3A5F");
    await pressAt(100, 150);
    expect(document.querySelector(".cp")).toBeNull();
    expect(latest.color).toBe(picked);

    await click(byLabel("颜色"));
    await click(byLabel("色盘：选取任意颜色"));
    await typeHex("00FF00");
    expect(latest.color).toBe("#00FF00");
    await click([...document.querySelectorAll(".cp-foot button")].find((b) => b.textContent === "取消")!);
    expect(latest.color).toBe(picked);
  });

  it("a typed colour replaces the current one; a typed grey keeps the hue", async () => {
    await openPicker("#FFFFFF");
    await typeHex("0000ff");
    expect(latest.color).toBe("#0000FF");
    expect(hueKnob()).toBeCloseTo((240 / 360) * 100, 3);
    await typeHex("808080");
    expect(latest.color).toBe("#808080");
    expect(hexField().value).toBe("808080");
    expect(hueKnob()).toBeCloseTo((240 / 360) * 100, 3);
  });

  it("an invalid hex entry shows the current colour again; typing keeps six upper-case characters", async () => {
    await openPicker();
    await typeHex("12g");
    expect(hexField().value).toBe("1F3A5F");
    expect(latest.color).toBe("#1F3A5F");
    await userEvent.clear(hexField());
    await userEvent.type(hexField(), "abcdef12");
    expect(hexField().value).toBe("ABCDEF");
    expect(latest.color).toBe("#1F3A5F");
    await userEvent.keyboard("{Enter}");
    expect(latest.color).toBe("#ABCDEF");
  });

  it("moving the hue bar on a light grey gives it colour at saturation 0.6", async () => {
    await openPicker("#C0C0C0");
    const p = at(q(".cp-hue"), 1 / 3, 0.5);
    await pressAt(p.x, p.y);
    const { h, s, v } = hexToHsv(latest.color);
    expect(s).toBeCloseTo(0.6, 1);
    expect(v).toBeCloseTo(192 / 255, 2);
    expect(h).toBeGreaterThan(110);
    expect(h).toBeLessThan(130);
  });

  it("a preset swatch stores the current colour there, takes it and closes", async () => {
    await openPicker();
    await typeHex("123456");
    await click(q('.cp-swatch[aria-label="把当前颜色存进预设 3"]'));
    expect(document.querySelector(".cp")).toBeNull();
    expect(latest.color).toBe("#123456");
    expect(JSON.parse(localStorage.getItem("pennark.ink.presets")!)).toEqual(["#1F3A5F", "#B5443A", "#123456", "#3E5C4B"]);
    await click(byLabel("颜色"));
    expect(q('.tb-pop [aria-label="颜色 #123456"]').className).toContain("is-on");
  });

  it("turning editing off closes the picker and keeps the colour picked so far", async () => {
    await openPicker();
    await typeHex(hsvToHex(30, 0.5, 0.5).slice(1));
    const picked = latest.color;
    await click(byLabel("关闭编辑"));
    expect(document.querySelector(".cp")).toBeNull();
    expect(latest.color).toBe(picked);
  });

  describe("eyedropper", () => {
    const native = Object.getOwnPropertyDescriptor(window, "EyeDropper");
    let answer: () => Promise<{ sRGBHex: string }>;
    beforeEach(() => {
      Object.defineProperty(window, "EyeDropper", {
        configurable: true,
        writable: true,
        value: class {
          open() {
            return answer();
          }
        },
      });
    });
    afterEach(() => {
      if (native) Object.defineProperty(window, "EyeDropper", native);
      else delete (window as { EyeDropper?: unknown }).EyeDropper;
    });

    it("a sampled colour becomes the current one; a cancelled or unreadable sample changes nothing", async () => {
      await openPicker();
      const eye = byLabel("吸管取色");
      expect(eye.title).toBe("从屏幕上取色");
      answer = () => Promise.resolve({ sRGBHex: "#00ff00" });
      await click(eye);
      await expect.poll(() => latest.color).toBe("#00FF00");
      expect(hexField().value).toBe("00FF00");
      expect(hueKnob()).toBeCloseTo((120 / 360) * 100, 3);

      answer = () => Promise.reject(new DOMException("The user canceled the selection.", "AbortError"));
      await click(eye);
      answer = () => Promise.resolve({ sRGBHex: "rgb(1, 2, 3)" });
      await click(eye);
      await frames();
      expect(latest.color).toBe("#00FF00");
      expect(hexField().value).toBe("00FF00");
      expect(document.querySelector(".cp")).toBeTruthy();
    });

    it("is not offered where the web view has no sampler", async () => {
      delete (window as { EyeDropper?: unknown }).EyeDropper;
      const cp = await openPicker();
      expect(cp.querySelector('[aria-label="吸管取色"]')).toBeNull();
    });
  });
});
