import { useEffect, useRef } from "react";

export const LONG_PRESS_MS = 480;

/**
 * Swallows the click that the release of a long press produces, wherever it
 * lands; the next press clears the guard when no click came.
 */
function swallowNextClick(): void {
  const onClick = (e: MouseEvent) => {
    e.preventDefault();
    e.stopImmediatePropagation();
    done();
  };
  const done = () => {
    window.removeEventListener("click", onClick, true);
    window.removeEventListener("pointerdown", done, true);
  };
  window.addEventListener("click", onClick, true);
  window.addEventListener("pointerdown", done, true);
}

/**
 * Long press (480 ms) and right-click on an element both call `onLong`; the
 * click that follows a long press does not reach the element's own click.
 */
export function useLongPress(onLong: () => void, ms = LONG_PRESS_MS) {
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const onLongRef = useRef(onLong);
  onLongRef.current = onLong;

  const cancel = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  useEffect(() => cancel, []);

  return {
    onPointerDown(e: { pointerType: string; button: number }) {
      if (e.pointerType === "mouse" && e.button !== 0) return;
      cancel();
      timer.current = setTimeout(() => {
        timer.current = null;
        swallowNextClick();
        onLongRef.current();
      }, ms);
    },
    onPointerUp: cancel,
    onPointerLeave: cancel,
    onPointerCancel: cancel,
    onContextMenu(e: { preventDefault(): void }) {
      e.preventDefault();
      cancel();
      swallowNextClick();
      onLongRef.current();
    },
  };
}
