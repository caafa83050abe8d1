import { afterEach, describe, expect, it } from "vitest";
import { cdp } from "vitest/browser";
import { followSystemTheme } from "../../shelf";
import { hasHostBridge } from "../../host";

async function emulateScheme(value: "light" | "dark") {
  await cdp().send("Emulation.setEmulatedMedia", { features: [{ name: "prefers-color-scheme", value }] });
}

describe("app root in a real browser", () => {
  afterEach(() => emulateScheme("light"));

  it("follows the system colour scheme while it runs", async () => {
    await emulateScheme("light");
    const stop = followSystemTheme();
    expect(document.documentElement.dataset.theme).toBe("light");
    await emulateScheme("dark");
    await expect.poll(() => document.documentElement.dataset.theme).toBe("dark");
    stop();
    await emulateScheme("light");
    expect(document.documentElement.dataset.theme).toBe("dark");
  });

  it("knows it runs without the desktop host", () => {
    expect(hasHostBridge()).toBe(false);
  });
});
