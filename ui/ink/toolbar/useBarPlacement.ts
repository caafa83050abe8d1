import { useCallback, useEffect, useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type RefObject } from "react";
import {
  clampBarPosition,
  defaultBarPosition,
  loadBarPosition,
  saveBarPosition,
  type Rect,
  type Orientation,
  type Point,
  type Size,
} from "./placement";

export type AreaSource = HTMLElement | null | RefObject<HTMLElement | null>;

export const resolveArea = (area: AreaSource): HTMLElement | null => (area && "current" in area ? area.current : area);

interface Measure {
  bounds: Rect;
  bar: Size;
  /** The client position of the parent's padding box, where left/top 0 lies. */
  origin: Point;
}

function measure(bar: HTMLElement, area: HTMLElement | null): Measure {
  const parent = (bar.offsetParent as HTMLElement | null) ?? document.documentElement;
  const pr = parent.getBoundingClientRect();
  const origin = { x: pr.left + parent.clientLeft, y: pr.top + parent.clientTop };
  let bounds: Rect;
  if (area) {
    const ar = area.getBoundingClientRect();
    bounds = {
      left: ar.left + area.clientLeft - origin.x,
      top: ar.top + area.clientTop - origin.y,
      width: area.clientWidth,
      height: area.clientHeight,
    };
  } else {
    bounds = { left: -origin.x, top: -origin.y, width: window.innerWidth, height: window.innerHeight };
  }
  return { bounds, bar: { width: bar.offsetWidth, height: bar.offsetHeight }, origin };
}

const samePoint = (a: Point | null, b: Point | null) => a === b || (!!a && !!b && a.x === b.x && a.y === b.y);

/**
 * The bar's place inside the reading area: the stored or default position,
 * kept inside the area as things change size, and moved by dragging the bar.
 * Only the end of a drag is stored; clamping never is.
 */
export function useBarPlacement(options: {
  bar: RefObject<HTMLElement | null>;
  area: AreaSource;
  orientation: Orientation;
  editable: boolean;
  onWindowResize: () => void;
}) {
  const { bar, area, orientation, editable } = options;
  const [pos, setPos] = useState<Point | null>(() => loadBarPosition());
  const [areaSize, setAreaSize] = useState<Size | null>(null);
  const [dragging, setDragging] = useState(false);
  const placedByUser = useRef(pos !== null);
  const posRef = useRef(pos);
  posRef.current = pos;
  const drag = useRef<{ id: number; dx: number; dy: number } | null>(null);
  const latest = useRef(options);
  latest.current = options;

  const settle = useCallback(() => {
    const el = latest.current.bar.current;
    if (!el) return;
    const m = measure(el, resolveArea(latest.current.area));
    setAreaSize((prev) => (prev && prev.width === m.bounds.width && prev.height === m.bounds.height ? prev : { width: m.bounds.width, height: m.bounds.height }));
    setPos((prev) => {
      const next = clampBarPosition(prev ?? defaultBarPosition(latest.current.orientation, m.bounds, m.bar), m.bounds, m.bar);
      return samePoint(prev, next) ? prev : next;
    });
  }, []);

  // First layout, every orientation change and every edit-mode change.
  useLayoutEffect(settle, [settle, orientation, editable]);

  useEffect(() => {
    const el = bar.current;
    const areaEl = resolveArea(area);
    const observer = new ResizeObserver(() => settle());
    if (el) observer.observe(el);
    if (areaEl) observer.observe(areaEl);
    const onResize = () => {
      settle();
      latest.current.onWindowResize();
    };
    window.addEventListener("resize", onResize);
    return () => {
      observer.disconnect();
      window.removeEventListener("resize", onResize);
    };
  }, [bar, area, settle]);

  /** A bar never placed by the user goes to the default place of the new orientation. */
  const forgetUnplaced = useCallback(() => {
    if (!placedByUser.current) setPos(null);
  }, []);

  const endDrag = (e: ReactPointerEvent<HTMLElement>) => {
    if (!drag.current || drag.current.id !== e.pointerId) return;
    drag.current = null;
    setDragging(false);
    placedByUser.current = true;
    if (e.currentTarget.hasPointerCapture(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
    if (posRef.current) saveBarPosition(posRef.current);
  };

  const handlers = {
    onPointerDown(e: ReactPointerEvent<HTMLElement>) {
      const target = e.target as Element;
      if (target.closest("button, input, label")) return;
      if (e.pointerType === "mouse" && e.button !== 0) return;
      if (drag.current) return;
      e.preventDefault();
      const r = e.currentTarget.getBoundingClientRect();
      drag.current = { id: e.pointerId, dx: e.clientX - r.left, dy: e.clientY - r.top };
      try {
        e.currentTarget.setPointerCapture(e.pointerId);
      } catch {
        // Without capture the drag still follows moves over the bar.
      }
      setDragging(true);
    },
    onPointerMove(e: ReactPointerEvent<HTMLElement>) {
      const d = drag.current;
      if (!d || d.id !== e.pointerId) return;
      const m = measure(e.currentTarget, resolveArea(latest.current.area));
      const next = clampBarPosition({ x: e.clientX - m.origin.x - d.dx, y: e.clientY - m.origin.y - d.dy }, m.bounds, m.bar);
      posRef.current = next;
      setPos(next);
    },
    onPointerUp: endDrag,
    onPointerCancel: endDrag,
  };

  return { pos, areaSize, dragging, handlers, forgetUnplaced };
}
