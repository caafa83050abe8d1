import { useCallback, useEffect, useState } from "react";

/** The text selected in the pages' text layers, or "" when the selection is elsewhere. */
export function selectedPageText(): string {
  const selection = document.getSelection();
  if (!selection || selection.isCollapsed || selection.rangeCount === 0) return "";
  const node = selection.getRangeAt(0).commonAncestorContainer;
  const element = node instanceof Element ? node : node.parentElement;
  if (!element?.closest(".pg-text")) return "";
  // Spans end lines with <br>; the spaces pdf.js puts before a line end are not text.
  return selection.toString().replace(/[ \t]+\n/g, "\n").trim();
}

/**
 * While text selection is on: Ctrl+C (and the copy button) copy the selected
 * text as plain text; `hasSelection` tells the button whether there is any.
 */
export function useTextCopy(selecting: boolean): { hasSelection: boolean; copy: () => void } {
  const [hasSelection, setHasSelection] = useState(false);
  useEffect(() => {
    if (!selecting) {
      setHasSelection(false);
      return;
    }
    const onSelection = () => setHasSelection(selectedPageText() !== "");
    const onCopy = (event: ClipboardEvent) => {
      const text = selectedPageText();
      if (!text || !event.clipboardData) return;
      event.clipboardData.setData("text/plain", text);
      event.preventDefault();
    };
    document.addEventListener("selectionchange", onSelection);
    document.addEventListener("copy", onCopy);
    return () => {
      document.removeEventListener("selectionchange", onSelection);
      document.removeEventListener("copy", onCopy);
      // Leaving the mode leaves nothing selected behind the ink.
      if (selectedPageText()) document.getSelection()?.removeAllRanges();
    };
  }, [selecting]);
  const copy = useCallback(() => {
    const text = selectedPageText();
    if (!text) return;
    // The copy event above writes the text; the clipboard API is the fallback where the command is refused.
    if (!document.execCommand("copy")) void navigator.clipboard?.writeText(text).catch(() => {});
  }, []);
  return { hasSelection, copy };
}
