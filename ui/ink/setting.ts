import { parseHexColor } from "./color";
import { readPreference, writePreference } from "../store";

export type InkTool = "pen" | "highlighter" | "eraser" | "hand" | "select";
export type PenShape = "free" | "line";

/** Remembered width of each drawing tool. */
export interface InkWidths {
  pen: number;
  highlighter: number;
}

/**
 * The user's current tool, colour and widths. A value: every change makes a
 * new record. Widths are page units (1000 = the page width); for the
 * highlighter `width` is the visible band width.
 */
export interface InkSetting {
  tool: InkTool;
  color: string;
  width: number;
  widths: InkWidths;
  penShape: PenShape;
}

export const INK_SETTING_KEY = "pennark.ink.setting";
export const INK_PRESETS_KEY = "pennark.ink.presets";

export const DEFAULT_INK_COLOR = "#1F3A5F";
export const DEFAULT_PEN_WIDTH = 2.5;
export const DEFAULT_HIGHLIGHTER_WIDTH = 24;
export const MIN_WIDTH = 1;
export const MAX_WIDTH = 500;
export const MAX_PRESETS = 6;

export const defaultInkSetting: Readonly<InkSetting> = Object.freeze({
  tool: "pen",
  color: DEFAULT_INK_COLOR,
  width: DEFAULT_PEN_WIDTH,
  widths: Object.freeze({ pen: DEFAULT_PEN_WIDTH, highlighter: DEFAULT_HIGHLIGHTER_WIDTH }),
  penShape: "free",
});

export const defaultPresets: readonly string[] = Object.freeze(["#1F3A5F", "#B5443A", "#2E2620", "#3E5C4B"]);

const TOOLS: readonly InkTool[] = ["pen", "highlighter", "eraser", "hand", "select"];

export function freshDefaultSetting(): InkSetting {
  return { ...defaultInkSetting, widths: { ...defaultInkSetting.widths } };
}

// Width scale: the slider runs from 1 to 500 on a logarithmic scale.

export function widthFromSlider(position: number): number {
  const f = Math.min(1, Math.max(0, position / 1000));
  const w = Math.pow(MAX_WIDTH, f);
  return w < 10 ? Math.round(w * 10) / 10 : Math.round(w);
}

export function sliderFromWidth(width: number): number {
  const w = Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, width));
  return Math.round((Math.log(w) / Math.log(MAX_WIDTH)) * 1000);
}

export function normaliseWidth(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return DEFAULT_PEN_WIDTH;
  return Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, Math.round(value * 10) / 10));
}

export function formatWidth(width: number): string {
  return width < 10 ? (Math.round(width * 10) / 10).toFixed(1) : String(Math.round(width));
}

/**
 * Choosing the pen or the highlighter takes its remembered width; the eraser
 * and the hand leave the width as it is.
 */
export function selectTool(setting: InkSetting, tool: InkTool): InkSetting {
  if (tool === "pen" || tool === "highlighter") {
    const widths = setting.widths ?? defaultInkSetting.widths;
    return { ...setting, tool, width: widths[tool] };
  }
  return { ...setting, tool };
}

/** A width change is remembered for the highlighter when it is chosen, else for the pen. */
export function changeWidth(setting: InkSetting, width: number): InkSetting {
  const w = normaliseWidth(width);
  const widths = { ...(setting.widths ?? defaultInkSetting.widths) };
  if (setting.tool === "highlighter") widths.highlighter = w;
  else widths.pen = w;
  return { ...setting, width: w, widths };
}

// Storage. The key–value store may be missing, refuse access or be full:
// reads then give the defaults and writes are skipped.

function parseStored(key: string): { ok: true; value: unknown } | { ok: false } {
  const text = readPreference(key);
  if (!text) return { ok: false };
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function asText(value: unknown): string {
  return value === undefined || value === null ? "" : String(value);
}

function storedWidth(value: unknown, fallback: number): number {
  return value === undefined || value === null ? fallback : normaliseWidth(Number(value));
}

/** Each field is checked on its own, so one bad field keeps the others. */
export function loadInkSetting(): InkSetting {
  const stored = parseStored(INK_SETTING_KEY);
  if (!stored.ok) return freshDefaultSetting();
  const raw = isRecord(stored.value) ? stored.value : {};
  const tool = TOOLS.includes(raw.tool as InkTool) ? (raw.tool as InkTool) : "pen";
  const widths = isRecord(raw.widths) ? raw.widths : {};
  return {
    tool,
    color: parseHexColor(asText(raw.color)) ?? DEFAULT_INK_COLOR,
    width: storedWidth(raw.width, DEFAULT_PEN_WIDTH),
    widths: {
      pen: storedWidth(widths.pen, DEFAULT_PEN_WIDTH),
      highlighter: storedWidth(widths.highlighter, DEFAULT_HIGHLIGHTER_WIDTH),
    },
    penShape: raw.penShape === "line" ? "line" : "free",
  };
}

export function saveInkSetting(setting: InkSetting): void {
  writePreference(INK_SETTING_KEY, JSON.stringify(setting));
}

export function loadPresets(): string[] {
  const stored = parseStored(INK_PRESETS_KEY);
  if (!stored.ok || !Array.isArray(stored.value)) return [...defaultPresets];
  const colors: string[] = [];
  for (const item of stored.value) {
    const color = parseHexColor(asText(item));
    if (color) colors.push(color);
    if (colors.length === MAX_PRESETS) break;
  }
  return colors.length > 0 ? colors : [...defaultPresets];
}

export function savePresets(presets: readonly string[]): void {
  writePreference(INK_PRESETS_KEY, JSON.stringify(presets));
}
