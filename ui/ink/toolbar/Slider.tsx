import { useRef, type KeyboardEvent, type PointerEvent } from "react";

export interface SliderProps {
  className: string;
  label: string;
  title?: string;
  min: number;
  max: number;
  value: number;
  /** Vertical runs from `min` at the bottom to `max` at the top. */
  orientation: "horizontal" | "vertical";
  onChange: (value: number) => void;
}

/** Half the thumb: its centre stops this far inside each end of the track. */
export const THUMB_INSET = 8;

/** Where along the track a pointer is, from 0 at `min`'s end to 1 at `max`'s. */
export function trackFraction(rect: { left: number; top: number; width: number; height: number }, x: number, y: number, vertical: boolean): number {
  const length = (vertical ? rect.height : rect.width) - 2 * THUMB_INSET;
  if (!(length > 0)) return 0;
  const f = vertical ? (rect.top + rect.height - THUMB_INSET - y) / length : (x - rect.left - THUMB_INSET) / length;
  return f < 0 ? 0 : f > 1 ? 1 : f;
}

// A slider of our own: a range input drawn vertically is ignored by some web
// views (WebKitGTK draws a short horizontal stub that does not drag).
export function Slider({ className, label, title, min, max, value, orientation, onChange }: SliderProps) {
  const track = useRef<HTMLDivElement>(null);
  const vertical = orientation === "vertical";
  const span = max - min;
  const fraction = span > 0 ? Math.min(1, Math.max(0, (value - min) / span)) : 0;

  const take = (event: PointerEvent<HTMLDivElement>) => {
    const rect = track.current!.getBoundingClientRect();
    const next = Math.round(min + trackFraction(rect, event.clientX, event.clientY, vertical) * span);
    if (next !== value) onChange(next);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const page = Math.max(1, Math.round(span / 10));
    const steps: Record<string, number> = { ArrowUp: 1, ArrowRight: 1, ArrowDown: -1, ArrowLeft: -1, PageUp: page, PageDown: -page };
    let next: number;
    if (event.key === "Home") next = min;
    else if (event.key === "End") next = max;
    else if (event.key in steps) next = value + steps[event.key]!;
    else return;
    event.preventDefault();
    // The reader turns pages on arrows; these belong to the slider.
    event.stopPropagation();
    next = Math.min(max, Math.max(min, next));
    if (next !== value) onChange(next);
  };

  const at = `${fraction * 100}%`;
  const thumbAt = `calc((100% - ${2 * THUMB_INSET}px) * ${fraction})`;
  return (
    <div
      ref={track}
      className={`${className} slider is-${vertical ? "v" : "h"}`}
      role="slider"
      tabIndex={0}
      aria-label={label}
      title={title}
      aria-orientation={orientation}
      aria-valuemin={min}
      aria-valuemax={max}
      aria-valuenow={value}
      onKeyDown={onKeyDown}
      onPointerDown={(event) => {
        if (event.button !== 0) return;
        event.preventDefault();
        event.currentTarget.focus();
        event.currentTarget.setPointerCapture(event.pointerId);
        take(event);
      }}
      onPointerMove={(event) => {
        if (event.currentTarget.hasPointerCapture(event.pointerId)) take(event);
      }}
    >
      <span className="slider-rail" aria-hidden="true">
        <span className="slider-fill" style={vertical ? { height: at } : { width: at }} />
      </span>
      <span className="slider-thumb" aria-hidden="true" style={vertical ? { bottom: thumbAt } : { left: thumbAt }} />
    </div>
  );
}
