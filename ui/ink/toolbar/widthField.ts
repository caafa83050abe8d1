import { normaliseWidth } from "../setting";

const MAX_TYPED = 5;

/** What the width field keeps of a keystroke: digits and dots, at most 5 characters. */
export function sanitiseWidthText(text: string): string {
  return text.replace(/[^0-9.]/g, "").slice(0, MAX_TYPED);
}

/** The width an edited field commits, or null when the text is dropped. */
export function widthFromText(text: string): number | null {
  if (text.trim() === "") return null;
  const n = Number(text);
  return Number.isFinite(n) && n > 0 ? normaliseWidth(n) : null;
}
