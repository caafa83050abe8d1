import { useRef, type PointerEvent as ReactPointerEvent } from "react";

/**
 * Press-and-drag over an element: the press and every captured move report
 * the pointer as fractions of the element's box (not clamped).
 */
export function usePointerDrag(onAt: (fx: number, fy: number) => void) {
  const active = useRef<number | null>(null);
  const onAtRef = useRef(onAt);
  onAtRef.current = onAt;

  const report = (e: ReactPointerEvent<HTMLElement>) => {
    const r = e.currentTarget.getBoundingClientRect();
    onAtRef.current(r.width > 0 ? (e.clientX - r.left) / r.width : 0, r.height > 0 ? (e.clientY - r.top) / r.height : 0);
  };

  return {
    onPointerDown(e: ReactPointerEvent<HTMLElement>) {
      if (e.pointerType === "mouse" && e.button !== 0) return;
      e.preventDefault();
      active.current = e.pointerId;
      try {
        e.currentTarget.setPointerCapture(e.pointerId);
      } catch {
        // A pointer that is already gone cannot be captured; the press still counts.
      }
      report(e);
    },
    onPointerMove(e: ReactPointerEvent<HTMLElement>) {
      if (active.current === e.pointerId) report(e);
    },
    onPointerUp(e: ReactPointerEvent<HTMLElement>) {
      if (active.current !== e.pointerId) return;
      active.current = null;
      if (e.currentTarget.hasPointerCapture(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
    },
    onPointerCancel(e: ReactPointerEvent<HTMLElement>) {
      if (active.current === e.pointerId) active.current = null;
    },
    onLostPointerCapture(e: ReactPointerEvent<HTMLElement>) {
      if (active.current === e.pointerId) active.current = null;
    },
  };
}
