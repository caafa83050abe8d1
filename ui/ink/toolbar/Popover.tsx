import { useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useDismiss } from "../picker";
import { placePopover, type Orientation } from "./placement";

interface PopoverProps {
  label: string;
  className: string;
  orientation: Orientation;
  bar: HTMLElement;
  button: HTMLElement;
  onClose: () => void;
  children: ReactNode;
}

/** A panel laid over everything beside its button, placed once when it opens. */
export function Popover({ label, className, orientation, bar, button, onClose, children }: PopoverProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    setPlace(
      placePopover(
        orientation,
        bar.getBoundingClientRect(),
        button.getBoundingClientRect(),
        { width: el.offsetWidth, height: el.offsetHeight },
        { width: window.innerWidth, height: window.innerHeight },
      ),
    );
    // Placed once; the bar moving later does not carry it along.
  }, []);

  useDismiss(true, [ref, button], onClose, onClose);

  return createPortal(
    <div
      ref={ref}
      role="dialog"
      aria-label={label}
      className={`tb-pop ${className} ${orientation === "v" ? "is-v" : "is-h"}`}
      style={place ? { left: place.left, top: place.top } : { left: 0, top: 0, visibility: "hidden" }}
    >
      {children}
    </div>,
    document.body,
  );
}
