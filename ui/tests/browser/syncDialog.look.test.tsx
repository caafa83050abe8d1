import { afterEach, describe, expect, it } from "vitest";
import { cdp, page, userEvent } from "vitest/browser";
import { SyncDialog } from "../../nas";
import { followSystemTheme } from "../../shelf";
import { setMeta } from "../../store";
import "../../shelf/theme.css";
import { mount } from "./fixtures";
import { animationsDone } from "./settle";

const shots = "../../../.vitest-attachments";

async function emulateScheme(value: "light" | "dark") {
  await cdp().send("Emulation.setEmulatedMedia", { features: [{ name: "prefers-color-scheme", value }] });
}

describe("sync dialog look", () => {
  let unmount: () => void;
  let stopTheme: () => void;

  afterEach(async () => {
    unmount();
    stopTheme();
    delete (window as unknown as Record<string, unknown>).__PENNARK_HOST__;
    await emulateScheme("light");
  });

  for (const scheme of ["light", "dark"] as const) {
    it(`sits centred at its size, with its states, in the ${scheme} theme`, async () => {
      await emulateScheme(scheme);
      stopTheme = followSystemTheme();
      await page.viewport(1100, 820);
      await setMeta("nas.config", undefined);
      await setMeta("nas.lastSync", Date.UTC(2026, 11, 20, 8, 30));
      // Answers the connection test; a sync waits at its first request, then fails there.
      let release!: () => void;
      const gate = new Promise<void>((resolve) => (release = resolve));
      (window as unknown as Record<string, unknown>).__PENNARK_HOST__ = {
        invoke: (cmd: string) =>
          cmd === "dav_ping"
            ? Promise.resolve("连接正常，8 毫秒")
            : cmd === "secret_protect"
              ? Promise.resolve("sealed")
              : gate.then(() => Promise.reject("请求超时，NAS 可能正忙或网络太慢")),
        listen: () => () => {},
      };
      unmount = mount(<SyncDialog onClose={() => {}} onSynced={() => {}} />);
      await expect.element(page.getByRole("dialog", { name: "NAS 同步" })).toBeVisible();
      await animationsDone();

      const box = document.querySelector(".sy")!.getBoundingClientRect();
      expect(box.width).toBe(600);
      expect(box.left).toBeCloseTo((1100 - 600) / 2, 0);
      const style = (selector: string) => getComputedStyle(document.querySelector(selector)!);
      expect(style(".sy").borderRadius).toBe("16px");
      expect([style(".sy-head").paddingTop, style(".sy-head").paddingLeft]).toEqual(["30px", "34px"]);
      expect([style(".sy-title").fontSize, style(".sy-title").fontWeight]).toEqual(["22px", "600"]);
      expect([style(".sy-sub").fontSize, style(".sy-hint").fontSize, style(".sy-last").fontSize]).toEqual(["12.5px", "11.5px", "11.5px"]);
      const [ghost, primary] = [...document.querySelectorAll(".sy-actions button")].map((b) => b.getBoundingClientRect());
      expect([ghost.height, primary.height, ghost.width]).toEqual([46, 46, primary.width]);
      const closeBox = document.querySelector(".sy-close")!.getBoundingClientRect();
      expect(closeBox.width).toBeGreaterThanOrEqual(96);
      expect(closeBox.height).toBe(44);
      await page.screenshot({ path: `${shots}/sync-empty-${scheme}.png` });

      await userEvent.type(page.getByLabelText("服务器地址"), "http://192.168.1.10:5005/pennark");
      await userEvent.type(page.getByLabelText("账号"), "alice");
      await userEvent.type(page.getByLabelText("密码"), "secret");
      await userEvent.click(page.getByRole("button", { name: "测试连接" }));
      await expect.element(page.getByText("连接正常，8 毫秒")).toBeVisible();
      await page.screenshot({ path: `${shots}/sync-tested-${scheme}.png` });

      await userEvent.click(page.getByRole("button", { name: "立即同步" }));
      await expect.element(page.getByText("正在连接 NAS")).toBeVisible();
      // Its layout size: the bounding box of a turning ring grows with the angle.
      const ring = document.querySelector<HTMLElement>(".sy-spinner")!;
      expect([ring.offsetWidth, ring.offsetHeight]).toEqual([13, 13]);
      expect(getComputedStyle(document.querySelector(".sy-spinner")!).animationDuration).toBe("0.8s");
      await page.screenshot({ path: `${shots}/sync-progress-${scheme}.png` });
      release();
      await expect.element(page.getByRole("alert")).toBeVisible();
      await page.screenshot({ path: `${shots}/sync-error-${scheme}.png` });

      // A narrow window: the dialog keeps 24 px on each side and its body scrolls.
      await page.viewport(420, 520);
      await animationsDone();
      expect(document.querySelector(".sy")!.getBoundingClientRect().width).toBe(420 - 48);
      expect(document.querySelector(".sy")!.getBoundingClientRect().height).toBeLessThanOrEqual(520 - 64);
      await page.screenshot({ path: `${shots}/sync-narrow-${scheme}.png` });
    });
  }
});
