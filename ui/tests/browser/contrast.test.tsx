// Contrast of the texts and marks that were hard to read, computed from the
// rendered colours in both themes: 4.5:1 for text, 3:1 for large text and for
// the rings that set a colour dot off its background.
import { afterEach, describe, expect, it } from "vitest";
import { page, userEvent } from "vitest/browser";
import { useRef, useState } from "react";
import { Shelf } from "../../shelf";
import { DeleteConfirm } from "../../shelf/DeleteConfirm";
import { InkToolbar } from "../../ink/toolbar";
import { ColorPicker } from "../../ink/picker";
import { INK_PRESETS_KEY, freshDefaultSetting } from "../../ink";
import { coverColorFor, openLibraryDb, putBook, type Book } from "../../store";
import { animationsDone } from "./settle";
import { mount } from "./fixtures";
import { dialogs } from "./dialogList";
import "../../shelf/theme.css";

type Rgba = [number, number, number, number];

function parse(css: string): Rgba {
  // A colour mixed in CSS comes back as color(srgb r g b [/ a]) with channels 0 … 1.
  const srgb = css.match(/color\(srgb ([^)]+)\)/);
  if (srgb) {
    const [r, g, b, a = "1"] = srgb[1]!.split(/[\s/]+/).filter(Boolean);
    return [Number(r) * 255, Number(g) * 255, Number(b) * 255, Number(a)];
  }
  const m = css.match(/rgba?\(([^)]+)\)/);
  if (!m) return [0, 0, 0, 0];
  const [r, g, b, a = "1"] = m[1]!.split(/[\s,/]+/).filter(Boolean);
  return [Number(r), Number(g), Number(b), Number(a)];
}

function over(top: Rgba, bottom: Rgba): Rgba {
  const a = top[3];
  return [top[0] * a + bottom[0] * (1 - a), top[1] * a + bottom[1] * (1 - a), top[2] * a + bottom[2] * (1 - a), 1];
}

// The colour behind an element: every background from the root down, laid over one another.
function backgroundOf(el: Element): Rgba {
  const chain: Element[] = [];
  for (let node: Element | null = el; node; node = node.parentElement) chain.unshift(node);
  let colour: Rgba = [255, 255, 255, 1];
  for (const node of chain) colour = over(parse(getComputedStyle(node).backgroundColor), colour);
  return colour;
}

function luminance([r, g, b]: Rgba): number {
  const lin = (c: number) => (c / 255 <= 0.04045 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function ratio(a: Rgba, b: Rgba): number {
  const [x, y] = [luminance(a), luminance(b)];
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
}

// A faded ancestor fades the text with it.
function opacityOf(el: Element): number {
  let opacity = 1;
  for (let node: Element | null = el; node; node = node.parentElement) opacity *= Number(getComputedStyle(node).opacity);
  return opacity;
}

function textContrast(el: Element): number {
  const [r, g, b, a] = parse(getComputedStyle(el).color);
  const behind = backgroundOf(el);
  return ratio(over([r, g, b, a * opacityOf(el)], behind), behind);
}

// 24 px, or 18.66 px bold, counts as large text.
function isLarge(el: Element): boolean {
  const style = getComputedStyle(el);
  const size = parseFloat(style.fontSize);
  return size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
}

// Every shown element inside `container` with text of its own; a disabled control is left out.
function textsIn(container: Element): Element[] {
  return [...container.querySelectorAll("*")].filter(
    (el) =>
      [...el.childNodes].some((node) => node.nodeType === Node.TEXT_NODE && node.textContent!.trim() !== "") &&
      el.getClientRects().length > 0 &&
      getComputedStyle(el).visibility === "visible" &&
      !el.closest(":disabled, [aria-disabled=true]"),
  );
}

// The outermost ring of a box shadow (the last one listed) against what lies behind the element.
function ringContrast(el: Element): number {
  const shadows = getComputedStyle(el).boxShadow.match(/rgba?\([^)]+\)/g) ?? [];
  const ring = shadows.at(-1);
  const behind = backgroundOf(el.parentElement!);
  return ring ? ratio(over(parse(ring), behind), behind) : 1;
}

const $ = (selector: string) => {
  const el = document.querySelector(selector);
  if (!el) throw new Error(`no ${selector}`);
  return el;
};

const book: Book = { id: "c1", title: "对比度", coverColor: coverColorFor("对比度"), createdAt: 1, updatedAt: 1, lastPageOrder: 3, pageCount: 10 };

function Toolbar() {
  const [setting, setSetting] = useState({ ...freshDefaultSetting(), color: "#1F3A5F" });
  const area = useRef<HTMLDivElement>(null);
  return (
    <div style={{ position: "fixed", inset: 0 }}>
      <div ref={area} style={{ position: "absolute", inset: 0 }} />
      <InkToolbar
        setting={setting}
        onSettingChange={setSetting}
        editable
        canUndo={false}
        canRedo={false}
        onUndo={() => {}}
        onRedo={() => {}}
        onOpenPages={() => {}}
        onToggleEdit={() => {}}
        area={area}
      />
    </div>
  );
}

let unmount = () => {};
function show(node: React.ReactNode) {
  unmount = mount(node, { fullWindow: true });
}
afterEach(() => {
  unmount();
  delete document.documentElement.dataset.theme;
});

describe.each(["light", "dark"] as const)("contrast in the %s theme", (theme) => {
  it("of the primary and delete buttons, the footer, the book details, 完成, the colour dot and the preset rings", async () => {
    await page.viewport(1100, 760);
    document.documentElement.dataset.theme = theme;
    const db = await openLibraryDb();
    await db.clear("books");
    await putBook(book);
    localStorage.setItem(INK_PRESETS_KEY, JSON.stringify(["#1F3A5F", "#2E2620", "#B5443A"]));
    const figures: Record<string, number> = {};

    show(<Shelf onOpenBook={() => {}} dialogs={{ ImportDialog: () => null, PenTestDialog: () => null }} />);
    await expect.poll(() => document.querySelector(".book-meta")).not.toBeNull();
    figures["primary button (＋ 导入)"] = textContrast($(".btn-primary"));
    figures["footer text"] = textContrast($(".shelf-foot span"));
    figures["footer link"] = textContrast($(".shelf-foot-link"));
    figures["book details"] = textContrast($(".book-meta"));
    unmount();

    show(<DeleteConfirm book={book} onCancel={() => {}} onConfirm={async () => {}} />);
    await animationsDone();
    figures["delete button"] = textContrast($(".shelf-confirm-delete"));
    unmount();

    show(<Toolbar />);
    await expect.poll(() => document.querySelector(".tb-color-dot")).not.toBeNull();
    figures["colour dot ring"] = ringContrast($(".tb-color-dot"));
    figures["selected tool icon"] = textContrast($(".tb-btn.is-on"));
    await userEvent.click($('[aria-label="颜色"]'));
    await expect.poll(() => document.querySelectorAll(".tb-swatch > span").length).toBeGreaterThan(1);
    figures["preset ring (toolbar)"] = ringContrast(document.querySelectorAll(".tb-swatch:not(.is-on) > span")[0]!);
    unmount();

    const anchor = document.createElement("button");
    document.body.append(anchor);
    show(
      <ColorPicker
        anchor={anchor}
        initialColor="#1F3A5F"
        presets={["#2E2620", "#1F3A5F"]}
        editIndex={null}
        onColorChange={() => {}}
        onPresetStore={() => {}}
        onDone={() => {}}
        onCancel={() => {}}
      />,
    );
    await animationsDone();
    figures["picker 完成"] = textContrast($(".cp-done"));
    figures["preset ring (picker)"] = ringContrast($(".cp-swatch span"));
    anchor.remove();

    console.log(`contrast, ${theme}: ${Object.entries(figures).map(([name, value]) => `${name} ${value.toFixed(2)}`).join(" · ")}`);
    const rings = ["colour dot ring", "preset ring (toolbar)", "preset ring (picker)", "selected tool icon"];
    for (const [name, value] of Object.entries(figures)) {
      expect(value, name).toBeGreaterThanOrEqual(rings.includes(name) ? 3 : 4.5);
    }
  });
});

describe.each(["light", "dark"] as const)("dialog texts in the %s theme", (theme) => {
  it.each(dialogs)("$name: body texts, hints and secondary labels", async ({ render }) => {
    await page.viewport(1100, 760);
    document.documentElement.dataset.theme = theme;
    const opener = document.createElement("button");
    document.body.append(opener);
    try {
      show(render(() => {}, opener));
      await expect.poll(() => document.querySelector('[aria-modal="true"]')).not.toBeNull();
      await animationsDone();
      const texts = textsIn($('[aria-modal="true"]'));
      expect(texts.length).toBeGreaterThan(0);
      const figures = texts.map((el) => ({ text: el.textContent!.trim().slice(0, 24), large: isLarge(el), value: textContrast(el) }));
      const lowest = Math.min(...figures.map((f) => f.value));
      console.log(`dialog contrast, ${theme}: lowest ${lowest.toFixed(2)} · ${figures.map((f) => `${f.text} ${f.value.toFixed(2)}`).join(" · ")}`);
      for (const { text, large, value } of figures) expect(value, text).toBeGreaterThanOrEqual(large ? 3 : 4.5);
    } finally {
      opener.remove();
    }
  });
});
