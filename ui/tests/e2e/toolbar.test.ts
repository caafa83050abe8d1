// The ink toolbar and a dialog in the real window (WebKitGTK): the width
// slider drags upright, the vertical bar keeps its last button reachable in a
// window 640 px high, and Tab stays inside a dialog.
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { Keys, freshDataHome, importThroughDialog, launchApp, repoRoot, type AppSession } from "./harness";

const centreOf = (selector: string) => `
  const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
  return { x: r.left + r.width / 2, y: r.top + r.height / 2, top: r.top, bottom: r.bottom };`;

interface Box {
  x: number;
  y: number;
  top: number;
  bottom: number;
}

describe("toolbar and dialogs in the real window", () => {
  let app: AppSession | null = null;
  afterEach(async () => {
    await app?.close();
    app = null;
  });

  it("drags the upright width slider, reaches the vertical bar's last button at 640 px, and keeps Tab in a dialog", async () => {
    app = await launchApp({ dataHome: freshDataHome() });
    await importThroughDialog(app, join(repoRoot, "ui/tests/fixtures/three.pdf"), 3);
    await app.waitFor<boolean>("return !!document.querySelector('.tb') && document.querySelector('.tb').style.visibility === ''", Boolean);
    const width = () => app!.execute<number>("return JSON.parse(localStorage.getItem('pennark.ink.setting') || '{}').width ?? null");

    await app.click('[aria-label="笔宽"]');
    await app.waitFor<boolean>("return !!document.querySelector('.tb-wslider.is-v')", Boolean);
    const slider = await app.execute<Box>(centreOf(".tb-wslider"));
    expect(slider.bottom - slider.top).toBeGreaterThan(140);
    await app.mouse([
      { type: "move", x: slider.x, y: slider.y },
      { type: "down" },
      { type: "move", x: slider.x, y: slider.top - 20, duration: 100 },
      { type: "up" },
    ]);
    await app.waitFor<number>(`return JSON.parse(localStorage.getItem('pennark.ink.setting')).width`, (w) => w === 500);
    await app.mouse([
      { type: "move", x: slider.x, y: slider.y },
      { type: "down" },
      { type: "move", x: slider.x, y: slider.bottom + 20, duration: 100 },
      { type: "up" },
    ]);
    await app.waitFor<number>(`return JSON.parse(localStorage.getItem('pennark.ink.setting')).width`, (w) => w === 1);
    await app.screenshot("toolbar-width-slider");
    await app.pressKeys(Keys.Escape);
    expect(await width()).toBe(1);

    // The vertical bar in a low window: the last button can be brought into view and pressed.
    await app.click('[aria-label="改为竖排工具栏"]');
    await app.waitFor<boolean>("return !!document.querySelector('.tb.is-v')", Boolean);
    await app.setWindowSize(960, 640);
    const lastReachable = `
      const bar = document.querySelector(".tb");
      const last = [...bar.querySelectorAll("button")].at(-1);
      bar.scrollTop = bar.scrollHeight;
      const r = last.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return r.bottom <= Math.min(window.innerHeight, bar.getBoundingClientRect().bottom) + 0.5 && last.contains(hit);`;
    await app.waitFor<boolean>(lastReachable, Boolean);
    await app.screenshot("toolbar-vertical-640");

    // Tab walks the export dialog only, and Escape brings the focus back to its button.
    await app.click(".rd-export");
    await app.waitFor<boolean>("return document.querySelector('.ex')?.contains(document.activeElement) ?? false", Boolean);
    for (let i = 0; i < 12; i++) {
      await app.pressKeys(Keys.Tab);
      expect(await app.execute<boolean>("return document.querySelector('.ex').contains(document.activeElement)"), `Tab ${i + 1}`).toBe(true);
    }
    await app.screenshot("export-dialog-focus");
    await app.pressKeys(Keys.Escape);
    await app.waitFor<boolean>("return !document.querySelector('.ex') && document.activeElement === document.querySelector('.rd-export')", Boolean);
    expect(await app.execute<string>("return document.querySelector('.rd-page-chip').textContent")).toMatch(/\/ 3$/);
  });
});
