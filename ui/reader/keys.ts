// The reader's keyboard table.

import type { InkTool } from "../ink";

export type KeyAction =
  | { kind: "step"; direction: 1 | -1 }
  | { kind: "leave" }
  | { kind: "undo" }
  | { kind: "redo" }
  | { kind: "tool"; tool: InkTool }
  | { kind: "recentre" };

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

const toolKeys: Readonly<Record<string, InkTool>> = { e: "eraser", p: "pen", h: "highlighter" };

/**
 * The action for a key press, or null. inTextField: the focus is in a text
 * input, text area or select; page turns and Escape act regardless.
 */
export function keyAction(press: KeyPress, inTextField: boolean): KeyAction | null {
  switch (press.key) {
    case "ArrowRight":
    case "PageDown":
      return { kind: "step", direction: 1 };
    case "ArrowLeft":
    case "PageUp":
      return { kind: "step", direction: -1 };
    case "Escape":
      return { kind: "leave" };
  }
  if (inTextField) return null;
  const key = press.key.toLowerCase();
  if (press.ctrlKey || press.metaKey) {
    if (key === "z") return press.shiftKey ? { kind: "redo" } : { kind: "undo" };
    if (key === "y") return { kind: "redo" };
    return null;
  }
  if (press.altKey) return null;
  const tool = toolKeys[key];
  if (tool) return { kind: "tool", tool };
  if (key === "0") return { kind: "recentre" };
  return null;
}

/** Ctrl/Meta+Z and +Y would otherwise reach the web view's own undo. */
export function keyPreventsDefault(action: KeyAction): boolean {
  return action.kind === "undo" || action.kind === "redo";
}

const nonTextInputs = new Set(["checkbox", "radio", "range", "button", "submit", "reset", "color", "file", "image"]);

export function isTextField(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  const tag = target.tagName;
  if (tag === "TEXTAREA" || tag === "SELECT") return true;
  if (tag === "INPUT") return !nonTextInputs.has(((target as HTMLInputElement).type || "text").toLowerCase());
  return target instanceof HTMLElement && target.isContentEditable;
}
