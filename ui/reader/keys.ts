// The reader's keyboard table.

import type { InkTool } from "../ink";

export type KeyAction =
  | { kind: "step"; direction: 1 | -1 }
  | { kind: "leave" }
  | { kind: "undo" }
  | { kind: "redo" }
  | { kind: "tool"; tool: InkTool }
  | { kind: "recentre" }
  | { kind: "selection"; op: SelectionOp }
  | { kind: "nudge"; dx: -1 | 0 | 1; dy: -1 | 0 | 1; large: boolean };

/** What the keys do to the selected strokes (paste also works without a selection). */
export type SelectionOp = "delete" | "copy" | "cut" | "paste" | "duplicate" | "deselect";

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

const toolKeys: Readonly<Record<string, InkTool>> = { e: "eraser", p: "pen", h: "highlighter", s: "select" };
const nudges: Readonly<Record<string, [-1 | 0 | 1, -1 | 0 | 1]>> = {
  ArrowLeft: [-1, 0],
  ArrowRight: [1, 0],
  ArrowUp: [0, -1],
  ArrowDown: [0, 1],
};
const pageKeys = new Set(["ArrowRight", "ArrowLeft", "PageDown", "PageUp"]);

/** Where the focus is, as far as the keyboard table cares. */
export interface KeyFocus {
  /** A text input, text area or select: the letter and undo shortcuts stay out. */
  inTextField: boolean;
  /** A field that moves its caret or value with the arrow keys: page turns stay out too. */
  takesArrows: boolean;
}

/**
 * The action for a key press, or null. Escape acts wherever the focus is.
 * While strokes are selected, Escape ends the selection and the arrows move it.
 */
export function keyAction(press: KeyPress, focus: KeyFocus, selecting = false): KeyAction | null {
  if (press.key === "Escape") return selecting ? { kind: "selection", op: "deselect" } : { kind: "leave" };
  const nudge = nudges[press.key];
  if (selecting && nudge && !focus.inTextField && !focus.takesArrows && !press.ctrlKey && !press.metaKey && !press.altKey) {
    return { kind: "nudge", dx: nudge[0], dy: nudge[1], large: press.shiftKey };
  }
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
    if (key === "v") return { kind: "selection", op: "paste" };
    if (!selecting || press.altKey) return null;
    if (key === "c") return { kind: "selection", op: "copy" };
    if (key === "x") return { kind: "selection", op: "cut" };
    if (key === "d") return { kind: "selection", op: "duplicate" };
    return null;
  }
  if (press.altKey) return null;
  if (selecting && (press.key === "Delete" || press.key === "Backspace")) return { kind: "selection", op: "delete" };
  const tool = toolKeys[key];
  if (tool) return { kind: "tool", tool };
  if (key === "0") return { kind: "recentre" };
  return null;
}

/**
 * Ctrl/Meta+Z and +Y would otherwise reach the web view's own undo, the
 * clipboard keys its own editing, Ctrl+D its bookmarks and the arrows a scroll.
 */
export function keyPreventsDefault(action: KeyAction): boolean {
  return action.kind === "undo" || action.kind === "redo" || action.kind === "selection" || action.kind === "nudge";
}

const nonTextInputs = new Set(["checkbox", "radio", "range", "button", "submit", "reset", "color", "file", "image"]);
const arrowlessInputs = new Set(["checkbox", "button", "submit", "reset", "color", "file", "image"]);

// Widgets whose arrow keys move within them (a tree of bookmarks, a list, tabs).
const ARROW_WIDGETS = '[role="tree"], [role="listbox"], [role="grid"], [role="menu"], [role="menubar"], [role="radiogroup"], [role="tablist"], [role="slider"]';

export function keyFocusOf(target: EventTarget | null): KeyFocus {
  if (!(target instanceof Element)) return { inTextField: false, takesArrows: false };
  if (target.closest(ARROW_WIDGETS)) return { inTextField: false, takesArrows: true };
  const tag = target.tagName;
  if (tag === "TEXTAREA" || tag === "SELECT") return { inTextField: true, takesArrows: true };
  if (tag === "INPUT") {
    const type = ((target as HTMLInputElement).type || "text").toLowerCase();
    return { inTextField: !nonTextInputs.has(type), takesArrows: !arrowlessInputs.has(type) };
  }
  const editable = target instanceof HTMLElement && target.isContentEditable;
  return { inTextField: editable, takesArrows: editable };
}
