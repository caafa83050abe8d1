// Real input for browser tests. The test page runs in a scaled iframe, so a
// client position is turned into a screen position before it goes to CDP.
import { cdp } from "vitest/browser";

export function toScreen(clientX: number, clientY: number) {
  const frame = window.frameElement?.getBoundingClientRect();
  const scale = frame ? frame.width / window.innerWidth : 1;
  return { x: (frame?.left ?? 0) + clientX * scale, y: (frame?.top ?? 0) + clientY * scale };
}

export function centreOf(el: Element) {
  const r = el.getBoundingClientRect();
  return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
}

/** A left-button mouse click at the element's centre. */
export async function clickAt(el: Element) {
  const c = centreOf(el);
  const p = toScreen(c.x, c.y);
  for (const type of ["mousePressed", "mouseReleased"] as const) {
    await cdp().send("Input.dispatchMouseEvent", { type, x: p.x, y: p.y, button: "left", buttons: type === "mousePressed" ? 1 : 0, clickCount: 1 });
  }
}

export type PointerKind = "mouse" | "pen";

/** One mouse-protocol event at a client position; `kind` pen makes it a pen pointer. */
export async function pointerAt(
  type: "mouseMoved" | "mousePressed" | "mouseReleased",
  x: number,
  y: number,
  options: { kind?: PointerKind; modifiers?: number; button?: "left" | "right" } = {},
) {
  const p = toScreen(x, y);
  const kind = options.kind ?? "mouse";
  const button = options.button ?? "left";
  const held = button === "left" ? 1 : 2;
  await cdp().send("Input.dispatchMouseEvent", {
    type,
    x: p.x,
    y: p.y,
    button,
    buttons: type === "mouseReleased" ? 0 : held,
    clickCount: type === "mouseMoved" ? 0 : 1,
    pointerType: kind,
    force: kind === "pen" ? 0.6 : 0,
    modifiers: options.modifiers ?? 0,
  });
}

/** Presses at the first point, moves through the rest and releases at the last. */
export async function pressAlong(path: readonly { x: number; y: number }[], options: Parameters<typeof pointerAt>[3] = {}) {
  const first = path[0]!;
  const last = path[path.length - 1]!;
  await pointerAt("mousePressed", first.x, first.y, options);
  for (const p of path.slice(1)) await pointerAt("mouseMoved", p.x, p.y, options);
  await pointerAt("mouseReleased", last.x, last.y, options);
}
