import { afterEach, describe, expect, it } from "vitest";
import { cdp, page, userEvent } from "vitest/browser";
import { createRoot, type Root } from "react-dom/client";
import { flushSync } from "react-dom";
import { App, followSystemTheme } from "../../shelf";
import { ImportDialog } from "../../import";
import { getBook, listBooks } from "../../store";
import "../../shelf/theme.css";
import { fixtureFile } from "./fixtures";
import { animationsDone } from "./settle";

async function emulateScheme(value: "light" | "dark") {
  await cdp().send("Emulation.setEmulatedMedia", { features: [{ name: "prefers-color-scheme", value }] });
}

const shots = "../../../.vitest-attachments";

describe("import dialog look and shelf wiring", () => {
  let root: Root;
  let host: HTMLDivElement;

  afterEach(async () => {
    root.unmount();
    host.remove();
    await emulateScheme("light");
  });

  it("opens from the shelf, sits centred at its size and puts the new book on the shelf", async () => {
    await page.viewport(1100, 760);
    host = document.createElement("div");
    host.style.height = "100vh";
    document.body.append(host);
    root = createRoot(host);
    flushSync(() => root.render(<App wiring={{ shelf: { dialogs: { ImportDialog } } }} />));

    await page.getByRole("button", { name: "＋ 导入" }).click();
    const dialog = page.getByRole("dialog", { name: "导入资料" });
    await expect.element(dialog).toBeVisible();
    // Let the rise animation settle before measuring.
    await animationsDone();
    const box = document.querySelector(".imp")!.getBoundingClientRect();
    expect(box.width).toBe(700);
    expect(box.left).toBeCloseTo((1100 - 700) / 2, 0);
    expect(getComputedStyle(document.querySelector(".imp")!).borderRadius).toBe("16px");
    expect(getComputedStyle(document.querySelector(".imp-title")!).fontSize).toBe("24px");
    const icon = document.querySelector(".imp-upload")!;
    expect([icon.getAttribute("width"), icon.getAttribute("height"), icon.getAttribute("viewBox")]).toEqual(["44", "40", "0 0 80 70"]);

    await userEvent.upload(document.querySelector<HTMLInputElement>(".imp-drop input")!, [await fixtureFile("three.pdf", "三页样张.pdf")]);
    await expect.element(page.getByText(/^共 3 页/)).toBeVisible();
    await page.screenshot({ path: `${shots}/import-pdf-light.png` });

    await page.getByRole("tab", { name: "空白页" }).click();
    await page.screenshot({ path: `${shots}/import-blank-light.png` });
    await page.getByRole("tab", { name: "PDF" }).click();

    await page.getByRole("button", { name: "开始导入" }).click();
    await expect.element(dialog).not.toBeInTheDocument();
    // Other test files may store books meanwhile, so look for it rather than at one place.
    await expect.poll(() => [...document.querySelectorAll(".book-name")].some((n) => n.textContent === "三页样张")).toBe(true);
    const made = (await listBooks()).find((b) => b.title === "三页样张")!;
    expect((await getBook(made.id))?.coverThumb).toMatch(/^data:image\/jpeg/);
  });

  it("fits a narrow, short window and scrolls its body", async () => {
    await page.viewport(600, 420);
    await emulateScheme("dark");
    const stopTheme = followSystemTheme();
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    flushSync(() => root.render(<ImportDialog onClose={() => {}} onDone={() => {}} />));
    await page.getByRole("tab", { name: "空白页" }).click();
    await animationsDone();
    const box = document.querySelector(".imp")!.getBoundingClientRect();
    expect(box.width).toBe(600 - 48);
    expect(box.height).toBeLessThanOrEqual(420 - 64);
    const body = document.querySelector(".imp-body")!;
    expect(body.scrollHeight).toBeGreaterThan(body.clientHeight);
    await page.screenshot({ path: `${shots}/import-blank-narrow-dark.png` });
    stopTheme();
  });
});
