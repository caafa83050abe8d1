// Matching text the way a reader types it: width forms and case folded
// (full-width Ａ finds A, "Fox" finds "FOX"), runs of white space as one
// space, and none between two Chinese, Japanese or Korean characters, which
// are written without spaces and may be cut into pieces by the PDF; a word
// hyphenated at a line end is found whole ("be-" + "cause"). No DOM.

import type { PageText } from "../render";

/** A page's text with, for every character, where it came from in the items joined. */
export interface NormalizedText {
  text: string;
  /** Index into the raw text (the items' strings joined, a line end as one "\n") of each character of `text`. */
  toRaw: number[];
}

const SPACE = /\s/u;
// Han, Hiragana, Katakana, Hangul, CJK punctuation and full-width forms.
const CJK = /[\u2e80-\u2fff\u3000-\u303f\u3040-\u30ff\u3100-\u31ff\u3400-\u4dbf\u4e00-\u9fff\uac00-\ud7af\uf900-\ufaff\uff00-\uffef]/u;

/** The items joined, each line end a "\n", and where each item starts. */
export function rawText(page: PageText): { raw: string; starts: number[] } {
  let raw = "";
  const starts: number[] = [];
  page.items.forEach((item, i) => {
    starts.push(raw.length);
    raw += item;
    if (page.eol[i]) raw += "\n";
  });
  return { raw, starts };
}

// A hyphen that ends a line between two letters, with the line end after it.
const LINE_END_HYPHEN = /(?<=\p{L})[-\u00ad\u2010]\n[ \t]*(?=\p{Ll})/gu;

export function normalize(raw: string): NormalizedText {
  let text = "";
  const toRaw: number[] = [];
  let pendingSpace = -1;
  let index = 0;
  const joins = new Map<number, number>();
  for (const hyphen of raw.matchAll(LINE_END_HYPHEN)) joins.set(hyphen.index, hyphen.index + hyphen[0].length);
  let skipTo = 0;
  for (const char of raw) {
    const at = index;
    index += char.length;
    if (at < skipTo) continue;
    const join = joins.get(at);
    if (join !== undefined) {
      skipTo = join;
      continue;
    }
    const folded = char.normalize("NFKC").toLowerCase();
    for (const c of folded) {
      if (SPACE.test(c)) {
        if (pendingSpace < 0 && text.length > 0) pendingSpace = at;
        continue;
      }
      if (pendingSpace >= 0) {
        const before = text[text.length - 1]!;
        if (!(CJK.test(before) && CJK.test(c))) {
          text += " ";
          toRaw.push(pendingSpace);
        }
        pendingSpace = -1;
      }
      text += c;
      for (let k = 1; k < c.length; k++) toRaw.push(at);
      toRaw.push(at);
    }
  }
  return { text, toRaw };
}

export function normalizeQuery(query: string): string {
  return normalize(query).text;
}

/** Where `query` (normalised) starts in `text`, left to right, matches not overlapping. */
export function findAll(text: string, query: string): number[] {
  const found: number[] = [];
  if (!query) return found;
  for (let at = text.indexOf(query); at >= 0; at = text.indexOf(query, at + query.length)) found.push(at);
  return found;
}
