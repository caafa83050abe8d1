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
  const parts: string[] = [];
  let length = 0;
  const toRaw: number[] = [];
  let pendingSpace = -1;
  let lastCjk = false;
  const joins = new Map<number, number>();
  for (const hyphen of raw.matchAll(LINE_END_HYPHEN)) joins.set(hyphen.index, hyphen.index + hyphen[0].length);
  const put = (c: string, at: number, cjk: boolean) => {
    if (pendingSpace >= 0) {
      if (!(lastCjk && cjk)) {
        parts.push(" ");
        toRaw.push(pendingSpace);
        length += 1;
      }
      pendingSpace = -1;
    }
    parts.push(c);
    for (let k = 0; k < c.length; k++) toRaw.push(at);
    length += c.length;
    lastCjk = cjk;
  };
  for (let at = 0; at < raw.length; ) {
    const join = joins.get(at);
    if (join !== undefined) {
      at = join;
      continue;
    }
    const code = raw.charCodeAt(at);
    // Plain ASCII, most of most books: no width form to fold, no CJK.
    if (code < 0x80) {
      if (code === 0x20 || (code >= 0x09 && code <= 0x0d)) {
        if (pendingSpace < 0 && length > 0) pendingSpace = at;
      } else {
        put(code >= 0x41 && code <= 0x5a ? String.fromCharCode(code + 0x20) : raw[at]!, at, false);
      }
      at += 1;
      continue;
    }
    const size = code >= 0xd800 && code <= 0xdbff && at + 1 < raw.length ? 2 : 1;
    const char = raw.slice(at, at + size);
    for (const c of char.normalize("NFKC").toLowerCase()) {
      if (SPACE.test(c)) {
        if (pendingSpace < 0 && length > 0) pendingSpace = at;
      } else {
        put(c, at, CJK.test(c[c.length - 1]!));
      }
    }
    at += size;
  }
  return { text: parts.join(""), toRaw };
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
