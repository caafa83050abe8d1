import { useEffect, useRef } from "react";

export interface EscapeOptions {
  /** When false, Escape is left alone (a dialog that must not close while it works). */
  enabled?: boolean;
  /** Listen on the capture phase, ahead of the screen behind the dialog. */
  capture?: boolean;
}

/** Calls the latest `handler` when Escape is pressed anywhere in the window. */
export function useEscape(handler: (event: KeyboardEvent) => void, { enabled = true, capture = false }: EscapeOptions = {}): void {
  const latest = useRef(handler);
  latest.current = handler;

  useEffect(() => {
    if (!enabled) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") latest.current(event);
    };
    window.addEventListener("keydown", onKey, capture);
    return () => window.removeEventListener("keydown", onKey, capture);
  }, [enabled, capture]);
}
