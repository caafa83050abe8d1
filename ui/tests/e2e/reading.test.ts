import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { Keys, builtAsset, freshDataHome, importThroughDialog, launchApp, repoRoot, type AppSession } from "./harness";

// WebKitWebDriver snapshots lag the DOM by a frame or more.

const state = `return {
  chip: document.querySelector(".rd-page-chip")?.textContent ?? null,
  ready: [...document.querySelectorAll(".rd-spread .pg")].every((p) => p.dataset.state === "ready"),
  contents: document.querySelector(".rd-contents") !== null,
  titles: [...document.querySelectorAll(".toc-title")].map((t) => t.textContent),
  counter: document.querySelector(".rd-search-count")?.textContent ?? null,
  marks: document.querySelectorAll(".pg-mark").length,
};`;

interface State {
  chip: string | null;
  ready: boolean;
  contents: boolean;
  titles: string[];
  counter: string | null;
  marks: number;
}

describe("reading a PDF in the real window", () => {
  let app: AppSession | undefined;
  afterEach(async () => {
    await app?.close();
    app = undefined;
  });

  it("goes to a bookmark, searches with Ctrl+F, and the host refuses a file: address", async () => {
    app = await launchApp({ dataHome: freshDataHome() });
    const until = (accept: (s: State) => boolean) => app!.waitFor<State>(state, accept);
    await importThroughDialog(app, join(repoRoot, "ui/tests/fixtures/reading.pdf"), 5);
    await until((s) => s.ready && s.contents && s.chip !== null);

    await app.click(".rd-contents");
    await until((s) => s.titles.includes("Chapter 2 Searching"));
    await app.execute(`[...document.querySelectorAll(".toc-title")].find((t) => t.textContent === "Chapter 2 Searching").click()`);
    await until((s) => s.chip === "5 / 5" && s.ready);
    await app.screenshot("reading-contents");
    await app.pressKeys(Keys.Escape);
    await until((s) => s.titles.length === 0);

    await app.performActions([
      {
        type: "key",
        id: "keyboard",
        actions: [
          { type: "keyDown", value: Keys.Control },
          { type: "keyDown", value: "f" },
          { type: "keyUp", value: "f" },
          { type: "keyUp", value: Keys.Control },
        ],
      },
    ]);
    await app.waitFor<string | null>(`return document.activeElement?.getAttribute("aria-label") ?? null`, (label) => label === "搜索");
    await app.pressKeys(..."fox");
    // The last page holds three of the six matches; the search starts on the page shown.
    const found = await until((s) => s.counter === "第 4 / 6 处" && s.marks === 3);
    expect(found.chip).toBe("5 / 5");
    await app.screenshot("reading-search");

    const refusals = await app.executeAsync<string[]>(
      `const [core] = args;
       const { invoke } = await import("./" + core);
       const refusal = (p) => p.then(() => "resolved", (e) => String(e));
       return [await refusal(invoke("open_external", { url: "file:///etc/passwd" })), await refusal(invoke("open_external", { url: "javascript:alert(1)" }))];`,
      [builtAsset("core-")],
    );
    expect(refusals).toEqual(["只能打开 http、https 和 mailto 链接", "只能打开 http、https 和 mailto 链接"]);
  });
});
