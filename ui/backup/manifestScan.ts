// Reads the lists of a large "pennark.json" a batch of records at a time:
// one pass over the UTF-8 bytes finds where each top-level value and each
// element of the wanted lists begins and ends, and each batch is parsed on
// its own, so the whole text never exists as one string or one object tree.

const QUOTE = 0x22;
const BACKSLASH = 0x5c;
const OPEN_BRACE = 0x7b;
const CLOSE_BRACE = 0x7d;
const OPEN_BRACKET = 0x5b;
const CLOSE_BRACKET = 0x5d;
const COMMA = 0x2c;
const COLON = 0x3a;

/** Where the scanner found no JSON it could follow; the caller parses the whole text for the parser's own message. */
export class ScanFailed extends Error {}

const isSpace = (b: number) => b === 0x20 || b === 0x0a || b === 0x0d || b === 0x09;

/** The elements of one top-level list: start and end offsets, in pairs. */
export interface ScannedList {
  /** Offsets of the value itself; an element list only when the value is an array. */
  start: number;
  end: number;
  elements: number[] | null;
}

/**
 * The top-level values of the manifest object, by key (the last of a repeated
 * key counts, as in JSON.parse); for the wanted keys whose value is an array,
 * the offsets of each element.
 */
export function scanManifest(bytes: Uint8Array, wanted: ReadonlySet<string>): Map<string, ScannedList> {
  const n = bytes.length;
  let at = 0;
  // A byte-order mark is not part of the text.
  if (bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) at = 3;
  const space = () => {
    while (at < n && isSpace(bytes[at])) at++;
  };
  const fail = (): never => {
    throw new ScanFailed();
  };
  // Past a string that starts at `at`.
  const string = () => {
    at++;
    for (;;) {
      if (at >= n) fail();
      const b = bytes[at++];
      if (b === QUOTE) return;
      if (b === BACKSLASH) at++;
    }
  };
  // Past one value of any kind; strings and brackets are followed, the rest
  // (numbers, literals) runs to the next delimiter and is checked by the parser later.
  const value = () => {
    space();
    if (at >= n) fail();
    const b = bytes[at];
    if (b === QUOTE) return string();
    if (b === OPEN_BRACE || b === OPEN_BRACKET) {
      let depth = 0;
      while (at < n) {
        const c = bytes[at];
        if (c === QUOTE) {
          string();
          continue;
        }
        if (c === OPEN_BRACE || c === OPEN_BRACKET) depth++;
        else if (c === CLOSE_BRACE || c === CLOSE_BRACKET) {
          depth--;
          if (depth === 0) {
            at++;
            return;
          }
        }
        at++;
      }
      fail();
    }
    const from = at;
    while (at < n) {
      const c = bytes[at];
      if (c === COMMA || c === CLOSE_BRACE || c === CLOSE_BRACKET || isSpace(c)) break;
      at++;
    }
    if (at === from) fail();
  };
  const elements = (): number[] => {
    const found: number[] = [];
    at++;
    space();
    if (bytes[at] === CLOSE_BRACKET) {
      at++;
      return found;
    }
    for (;;) {
      space();
      const start = at;
      value();
      found.push(start, at);
      space();
      const c = bytes[at++];
      if (c === CLOSE_BRACKET) return found;
      if (c !== COMMA) fail();
    }
  };

  const lists = new Map<string, ScannedList>();
  space();
  if (bytes[at] !== OPEN_BRACE) fail();
  at++;
  space();
  if (bytes[at] === CLOSE_BRACE) at++;
  else {
    for (;;) {
      space();
      if (bytes[at] !== QUOTE) fail();
      const keyStart = at;
      string();
      const key = JSON.parse(new TextDecoder().decode(bytes.subarray(keyStart, at))) as string;
      space();
      if (bytes[at++] !== COLON) fail();
      space();
      const start = at;
      const isList = wanted.has(key) && bytes[at] === OPEN_BRACKET;
      let found: number[] | null = null;
      if (isList) found = elements();
      else {
        value();
        // Small values, parsed here so that text the parser would refuse is refused.
        JSON.parse(new TextDecoder().decode(bytes.subarray(start, at)));
      }
      lists.set(key, { start, end: at, elements: found });
      space();
      const c = bytes[at++];
      if (c === CLOSE_BRACE) break;
      if (c !== COMMA) fail();
    }
  }
  space();
  if (at !== n) fail();
  return lists;
}

const decoder = new TextDecoder();

/**
 * Parses the elements `from` up to `to` (element indexes) of a scanned list
 * in one go. The bytes between them are the list's own commas and spaces.
 */
export function parseElements(bytes: Uint8Array, list: ScannedList, from: number, to: number): unknown[] {
  const offsets = list.elements!;
  if (from >= to) return [];
  const text = decoder.decode(bytes.subarray(offsets[2 * from], offsets[2 * to - 1]));
  return JSON.parse(`[${text}]`) as unknown[];
}
