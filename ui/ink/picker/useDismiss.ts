import { useEffect, useRef, type RefObject } from "react";

type ElementSource = RefObject<HTMLElement | null> | HTMLElement | null;

const resolve = (source: ElementSource) => (source && "current" in source ? source.current : source);

/**
 * Closes a floating panel on a press outside it and outside the element that
 * opened it, and on Escape unless `onEscape` is null (a modal dialog takes
 * Escape itself). Escape is taken on the window's capture phase and stopped
 * there, so the screen behind (which leaves on Escape) never sees it.
 */
export function useDismiss(
  active: boolean,
  inside: readonly ElementSource[],
  onOutsidePress: () => void,
  onEscape: (() => void) | null,
): void {
  const latest = useRef({ inside, onOutsidePress, onEscape });
  latest.current = { inside, onOutsidePress, onEscape };

  useEffect(() => {
    if (!active) return;
    const onPointerDown = (e: PointerEvent) => {
      const target = e.target as Node | null;
      const within = latest.current.inside.some((s) => {
        const el = resolve(s);
        return el && target && el.contains(target);
      });
      if (!within) latest.current.onOutsidePress();
    };
    const onKeyDown = (e: KeyboardEvent) => {
      const onEscape = latest.current.onEscape;
      if (e.key !== "Escape" || !onEscape) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      onEscape();
    };
    window.addEventListener("pointerdown", onPointerDown, true);
    window.addEventListener("keydown", onKeyDown, true);
    return () => {
      window.removeEventListener("pointerdown", onPointerDown, true);
      window.removeEventListener("keydown", onKeyDown, true);
    };
  }, [active]);
}
