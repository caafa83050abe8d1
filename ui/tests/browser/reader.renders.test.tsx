import { afterEach, expect, it, vi } from "vitest";
import { page } from "vitest/browser";
import { defaultPageSize, listPages, listStrokes, newId, putBook, putPages } from "../../store";
import { newBook } from "../../import";
import { clearLibrary, mount } from "./fixtures";
import { pointerAt } from "./input";

// Counts how often each page view renders, keeping the view as it is
// (its own memo comparison included).
const renders = vi.hoisted(() => new Map<string, number>());
vi.mock("../../reader/PageView", async (importOriginal) => {
  const original = await importOriginal<typeof import("../../reader/PageView")>();
  const { memo } = await import("react");
  const shown = original.PageView as unknown as { type: (props: { page: { id: string } }) => unknown; compare: null };
  const counted = (props: { page: { id: string } }) => {
    renders.set(props.page.id, (renders.get(props.page.id) ?? 0) + 1);
    return shown.type(props);
  };
  return { ...original, PageView: memo(counted as never, shown.compare ?? undefined) };
});

const { ReaderScreen } = await import("../../reader");

afterEach(clearLibrary);

async function pen(type: "mouseMoved" | "mousePressed" | "mouseReleased", x: number, y: number) {
  await pointerAt(type, { x, y }, "pen");
}

it("a stroke on one page of a spread renders that page alone", async () => {
  await page.viewport(1200, 800);
  localStorage.setItem("pennark.edit-mode", "1");
  const book = newBook("两页", 2);
  await putBook(book);
  await putPages([0, 1].map((order) => ({ id: newId("page"), bookId: book.id, order, kind: "blank" as const, pattern: "ruled" as const, ...defaultPageSize })));
  const [left, right] = await listPages(book.id);
  const unmount = mount(<ReaderScreen bookId={book.id} pageOrder={0} onLeave={() => {}} />, { fullWindow: true });
  await expect.poll(() => document.querySelector(".rd-page-chip")?.textContent).toBe("1 – 2 / 2");
  // Both pages drawn, and no render still to come: the counts hold over a
  // quiet spell of frames (two frames were not always enough for the last one).
  await expect.poll(() => [...document.querySelectorAll<HTMLElement>(".pg")].map((pg) => pg.dataset.state), { timeout: 10_000 }).toEqual(["ready", "ready"]);
  const frames = async (n: number) => {
    for (let i = 0; i < n; i++) await new Promise((r) => requestAnimationFrame(r));
  };
  await expect
    .poll(
      async () => {
        const seen = JSON.stringify([...renders]);
        await frames(15);
        return JSON.stringify([...renders]) === seen;
      },
      { timeout: 10_000 },
    )
    .toBe(true);

  const before = new Map(renders);
  const r = document.querySelector(".pg")!.getBoundingClientRect();
  await pen("mousePressed", r.left + r.width * 0.3, r.top + r.height * 0.3);
  for (let i = 1; i <= 6; i++) await pen("mouseMoved", r.left + r.width * (0.3 + i * 0.05), r.top + r.height * 0.3);
  await pen("mouseReleased", r.left + r.width * 0.6, r.top + r.height * 0.3);
  await expect.poll(async () => (await listStrokes(left!.id)).length).toBe(1);

  expect(renders.get(left!.id)! - before.get(left!.id)!).toBeGreaterThan(0);
  expect(renders.get(right!.id)).toBe(before.get(right!.id));
  unmount();
  localStorage.clear();
});
