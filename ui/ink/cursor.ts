import type { InkSetting } from "./setting";

export type CursorKind = "is-eraser" | "is-hl" | "is-pen" | "is-select";

export interface CursorLook {
  kind: CursorKind;
  /** Box size in the page's own CSS pixels. */
  diameter: number;
  /** Inner dot diameter; 0 for the eraser. */
  dot: number;
  color: string;
}

/**
 * The marker is drawn inside the page, which the zoom magnifies: the 10 ÷ z
 * margin and the 18 ÷ z minimum stay constant on screen, the dot and the
 * eraser's 28 units grow with the page.
 */
export function cursorLook(setting: Pick<InkSetting, "tool" | "width" | "color">, pageWidth: number, zoomStep: number): CursorLook {
  const s = pageWidth === 0 ? 1 : pageWidth / 1000;
  const z = Math.max(1, zoomStep);
  // The lasso takes the system's crosshair instead of a marker.
  if (setting.tool === "select") return { kind: "is-select", diameter: 0, dot: 0, color: "transparent" };
  if (setting.tool === "eraser") {
    return { kind: "is-eraser", diameter: Math.max(28 * s + 10 / z, 18 / z), dot: 0, color: "transparent" };
  }
  const d = Math.max(2 / z, setting.width * s);
  return { kind: setting.tool === "highlighter" ? "is-hl" : "is-pen", diameter: d + 10 / z, dot: d, color: setting.color };
}
