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
const pageKeys = new Set(["ArrowRight", "ArrowLeft", "PageDown", "PageUp"]);

/** Where the focus is, as far as the keyboard table cares. */
export interface KeyFocus {
  /** A text input, text area or select: the letter and undo shortcuts stay out. */
  inTextField: boolean;
  /** A field that moves its caret or value with the arrow keys: page turns stay out too. */
  takesArrows: boolean;
}

/** The action for a key press, or null. Escape acts wherever the focus is. */
export function keyAction(press: KeyPress, focus: KeyFocus): KeyAction | null {
  if (press.key === "Escape") return { kind: "leave" };
  if (focus.takesArrows && pageKeys.has(press.key)) return null;
  switch (press.key) {
    case "ArrowRight":
    case "PageDown":
      return { kind: "step", direction: 1 };
    case "ArrowLeft":
    case "PageUp":
      return { kind: "step", direction: -1 };
  }
  if (focus.inTextField) return null;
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
const arrowlessInputs = new Set(["checkbox", "button", "submit", "reset", "color", "file", "image"]);

export function keyFocusOf(target: EventTarget | null): KeyFocus {
  if (!(target instanceof Element)) return { inTextField: false, takesArrows: false };
  const tag = target.tagName;
  if (tag === "TEXTAREA" || tag === "SELECT") return { inTextField: true, takesArrows: true };
  if (tag === "INPUT") {
    const type = ((target as HTMLInputElement).type || "text").toLowerCase();
    return { inTextField: !nonTextInputs.has(type), takesArrows: !arrowlessInputs.has(type) };
  }
  const editable = target instanceof HTMLElement && target.isContentEditable;
  return { inTextField: editable, takesArrows: editable };
}
