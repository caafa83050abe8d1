import { useEffect, useRef } from "react";

/**
 * For a panel or box over the reader: Escape calls `close` instead of leaving
 * the book (the reader's own key handler runs later and sees the event taken),
 * and the focus goes back to where it was when the overlay opened.
 */
export function useOverlayEscape(close: () => void): void {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented) return;
      event.preventDefault();
      latest.current();
    };
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      if (opener?.isConnected) opener.focus();
    };
  }, []);
}
