import { useEffect, useRef } from "react";
import type { MouseEvent } from "react";

export const LONG_PRESS_MS = 600;

export interface LongPressHandlers {
  onPointerDown: () => void;
  onPointerUp: () => void;
  onPointerLeave: () => void;
  onPointerCancel: () => void;
  onClick: () => void;
  onContextMenu: (event: MouseEvent) => void;
}

interface PressState {
  timer: ReturnType<typeof setTimeout> | null;
  fired: boolean;
  onPress: () => void;
  onLongPress: () => void;
  stop: () => void;
  handlers: LongPressHandlers;
}

// One state object per card, made once: a shelf mounts thousands of cards.
function createPress(onPress: () => void, onLongPress: () => void): PressState {
  const state: PressState = {
    timer: null,
    fired: false,
    onPress,
    onLongPress,
    stop: () => {
      if (state.timer !== null) {
        clearTimeout(state.timer);
        state.timer = null;
      }
    },
    handlers: {
      onPointerDown: () => {
        state.stop();
        state.fired = false;
        state.timer = setTimeout(() => {
          state.timer = null;
          state.fired = true;
          state.onLongPress();
        }, LONG_PRESS_MS);
      },
      onPointerUp: () => state.stop(),
      onPointerLeave: () => state.stop(),
      onPointerCancel: () => state.stop(),
      onClick: () => {
        const suppressed = state.fired;
        // A later keyboard activation must open the book again.
        state.fired = false;
        if (!suppressed) state.onPress();
      },
      onContextMenu: (event) => event.preventDefault(),
    },
  };
  return state;
}

// A press held for LONG_PRESS_MS fires onLongPress; the click that follows its
// release is swallowed so the long press does not also open the book.
export function useLongPress(onPress: () => void, onLongPress: () => void): LongPressHandlers {
  const ref = useRef<PressState | null>(null);
  if (ref.current === null) ref.current = createPress(onPress, onLongPress);
  const state = ref.current;
  state.onPress = onPress;
  state.onLongPress = onLongPress;
  useEffect(() => state.stop, [state]);
  return state.handlers;
}
