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

/**
 * One mouse or pen event at a client position, the button (left unless given;
 * a pen's right is its barrel button) held unless released; modifiers as CDP
 * numbers them (Shift 8).
 */
export async function pointerAt(
  type: "mouseMoved" | "mousePressed" | "mouseReleased",
  at: { x: number; y: number },
  pointerType: "mouse" | "pen" = "mouse",
  modifiers = 0,
  button: "left" | "right" = "left",
) {
  const p = toScreen(at.x, at.y);
  await cdp().send("Input.dispatchMouseEvent", {
    type,
    x: p.x,
    y: p.y,
    button,
    buttons: type === "mouseReleased" ? 0 : button === "left" ? 1 : 2,
    clickCount: type === "mouseMoved" ? 0 : 1,
    pointerType,
    force: pointerType === "pen" ? 0.6 : 0,
    modifiers,
  });
}

/** Presses at the first point, moves through the rest and releases at the last. */
export async function pressAlong(
  path: readonly { x: number; y: number }[],
  pointerType: "mouse" | "pen" = "mouse",
  modifiers = 0,
  button: "left" | "right" = "left",
) {
  await pointerAt("mousePressed", path[0]!, pointerType, modifiers, button);
  for (const p of path.slice(1)) await pointerAt("mouseMoved", p, pointerType, modifiers, button);
  await pointerAt("mouseReleased", path[path.length - 1]!, pointerType, modifiers, button);
}
