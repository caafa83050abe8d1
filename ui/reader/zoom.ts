import { MAX_ZOOM, MIN_ZOOM, type Point } from "./layout";

/** Zoom and pan of the spread; the pan is in CSS pixels. */
export interface View {
  zoom: number;
  pan: Point;
}

export const ORIGIN: Point = Object.freeze({ x: 0, y: 0 });

/** Above this the page counts as zoomed: swipes pan and a double tap resets. */
export const ZOOMED_ABOVE = 1.05;
/** At or below this the zoom counts as 1 and the pan goes back to the centre. */
export const UNZOOMED_AT = 1.001;
export const ZOOM_BUTTON_FACTOR = 1.25;

export function isZoomed(zoom: number): boolean {
  return zoom > ZOOMED_ABOVE;
}

export function clampZoom(zoom: number): number {
  return Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, zoom));
}

export function wheelZoomFactor(deltaY: number): number {
  return Math.exp(-deltaY * 0.0015);
}

/**
 * Zoom to a target, keeping the content under the focus point (client
 * coordinates, with the centre of the reading area) where it is. Without a
 * focus point the pan stays unless the zoom comes back to 1. Returns null
 * when the zoom would not change.
 */
export function zoomAbout(view: View, target: number, focus?: Point, centre?: Point): View | null {
  const zoom = clampZoom(target);
  if (Math.abs(zoom - view.zoom) < 0.001) return null;
  if (zoom <= UNZOOMED_AT) return { zoom, pan: ORIGIN };
  if (!focus || !centre) return { zoom, pan: view.pan };
  const k = 1 - zoom / view.zoom;
  return {
    zoom,
    pan: {
      x: view.pan.x + k * (focus.x - centre.x - view.pan.x),
      y: view.pan.y + k * (focus.y - centre.y - view.pan.y),
    },
  };
}
