import { useEffect, useState } from "react";

export interface LongPressOptions {
  /** How long a press must be held, in ms. */
  ms: number;
  /** A press released before then: the element's click. Without it the element keeps its own onClick. */
  onPress?: () => void;
  /** Whether a right-click is a long press at once; otherwise it only loses the web view's menu. */
  contextMenu?: boolean;
}

export interface LongPressHandlers {
  onPointerDown: (event: { pointerType: string; button: number }) => void;
  onPointerUp: () => void;
  onPointerLeave: () => void;
  onPointerCancel: () => void;
  onContextMenu: (event: { preventDefault(): void }) => void;
  onClick?: () => void;
}

// The click that the release of a long press produces is swallowed wherever it
// lands: what the long press opened may lie under the finger by then. The next
// press or key clears the guard when no click came, so a later keyboard
// activation still reaches its element.
let guard: (() => void) | null = null;

function swallowNextClick(): void {
  if (guard) return;
  const onClick = (event: MouseEvent) => {
    event.preventDefault();
    event.stopImmediatePropagation();
    done();
  };
  const done = () => {
    window.removeEventListener("click", onClick, true);
    window.removeEventListener("pointerdown", done, true);
    window.removeEventListener("keydown", done, true);
    guard = null;
  };
  window.addEventListener("click", onClick, true);
  window.addEventListener("pointerdown", done, true);
  window.addEventListener("keydown", done, true);
  guard = done;
}

interface Press {
  onLong: () => void;
  options: LongPressOptions;
  timer: ReturnType<typeof setTimeout> | null;
  handlers: LongPressHandlers;
}

// One state object per element, made once: a shelf mounts thousands of cards.
function createPress(onLong: () => void, options: LongPressOptions): Press {
  const stop = () => {
    if (press.timer !== null) clearTimeout(press.timer);
    press.timer = null;
  };
  const fire = () => {
    swallowNextClick();
    press.onLong();
  };
  const press: Press = {
    onLong,
    options,
    timer: null,
    handlers: {
      onPointerDown: (event) => {
        // Where a right-click is the long press already, its press must not start one too.
        if (press.options.contextMenu && event.pointerType === "mouse" && event.button !== 0) return;
        stop();
        press.timer = setTimeout(() => {
          press.timer = null;
          fire();
        }, press.options.ms);
      },
      onPointerUp: stop,
      onPointerLeave: stop,
      onPointerCancel: stop,
      onContextMenu: (event) => {
        event.preventDefault();
        if (!press.options.contextMenu) return;
        stop();
        fire();
      },
    },
  };
  if (options.onPress) press.handlers.onClick = () => press.options.onPress?.();
  return press;
}

/**
 * A press held for `ms` calls `onLong`, and the click its release makes is
 * swallowed; released earlier, the click goes on as usual. The web view's
 * context menu is suppressed. The timer stops when the element goes.
 */
export function useLongPress(onLong: () => void, options: LongPressOptions): LongPressHandlers {
  const [press] = useState(() => createPress(onLong, options));
  press.onLong = onLong;
  press.options = options;
  useEffect(() => press.handlers.onPointerUp, [press]);
  return press.handlers;
}
