import { useEffect, useMemo, useRef, type PointerEvent as ReactPointerEvent, type RefObject } from "react";
import { GestureRecognizer, type GestureContext, type GestureEffect } from "./gestures";
import type { Point } from "./layout";

export interface StageInputOptions {
  stage: RefObject<HTMLElement | null>;
  /** The reader's state at the time of an event, without the area and time. */
  context: () => Omit<GestureContext, "areaLeft" | "areaWidth" | "now">;
  apply: (effects: GestureEffect[]) => void;
  /** A wheel event that should zoom; return false to leave it to the web view. */
  wheel: (event: WheelEvent) => boolean;
}

/**
 * Pointer and wheel input of the reading area. Pointers the ink canvas takes
 * never get here: it stops them.
 */
export function useStageInput({ stage, context, apply, wheel }: StageInputOptions) {
  const recognizer = useMemo(() => new GestureRecognizer(), []);
  const latest = useRef({ context, apply, wheel });
  latest.current = { context, apply, wheel };

  useEffect(() => {
    const element = stage.current;
    if (!element) return;
    // Not passive, so that a zooming wheel can keep the web view from scrolling.
    const onWheel = (event: WheelEvent) => {
      if (latest.current.wheel(event)) event.preventDefault();
    };
    element.addEventListener("wheel", onWheel, { passive: false });
    return () => element.removeEventListener("wheel", onWheel);
  });

  const fullContext = (event: ReactPointerEvent): GestureContext => {
    const rect = (event.currentTarget as HTMLElement).getBoundingClientRect();
    return { ...latest.current.context(), areaLeft: rect.left, areaWidth: rect.width, now: performance.now() };
  };
  const at = (event: ReactPointerEvent): Point => ({ x: event.clientX, y: event.clientY });

  const handlers = {
    onPointerDown(event: ReactPointerEvent) {
      if (event.pointerType === "mouse" && event.button !== 0) return;
      // Keeps moves and the release coming when a pan leaves the window.
      try {
        (event.currentTarget as HTMLElement).setPointerCapture(event.pointerId);
      } catch {
        // The pointer is already gone.
      }
      latest.current.apply(recognizer.down(event.pointerId, at(event), fullContext(event)));
    },
    onPointerMove(event: ReactPointerEvent) {
      latest.current.apply(recognizer.move(event.pointerId, at(event), fullContext(event)));
    },
    onPointerUp(event: ReactPointerEvent) {
      latest.current.apply(recognizer.up(event.pointerId, at(event), fullContext(event)));
    },
    onPointerCancel(event: ReactPointerEvent) {
      latest.current.apply(recognizer.up(event.pointerId, at(event), fullContext(event)));
    },
  };

  return { handlers, recognizer };
}
