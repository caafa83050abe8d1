// Reads the lists of a large "pennark.json" as its UTF-8 bytes arrive, a batch
// of records at a time: one pass over the bytes finds where each top-level
// value and each element of the wanted lists begins and ends, and each batch
// is parsed on its own, so neither the whole text nor all of its records
// ever exist at once.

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

/** Elements of one wanted list, parsed; `from` is the index of the first in its list. */
export interface ManifestBatch {
  key: string;
  from: number;
  records: unknown[];
}

type Phase =
  | "start" // before the object
  | "key" // expecting a key, or the end when none came yet
  | "inKey"
  | "colon"
  | "value" // expecting a value
  | "inValue"
  | "list" // expecting an element, or the end when none came yet
  | "inElement"
  | "afterElement"
  | "afterValue"
  | "end";

const decoder = new TextDecoder();

/**
 * The manifest object's top-level values, read from pieces of its bytes. A
 * repeated key or anything the scanner does not follow fails with ScanFailed
 * (JSON.parse, which lets the last of a repeated key count, then decides);
 * a value or batch that is not JSON fails with the parser's SyntaxError.
 */
export class ManifestScanner {
  private carry = new Uint8Array(0);
  private phase: Phase = "start";
  private first = true;
  private inString = false;
  private escaped = false;
  private depth = 0;
  private kind: "string" | "container" | "primitive" = "primitive";
  // Offsets in the current buffer: where the key or value being read began,
  // where the batch being gathered began and where its last element ended.
  private tokenStart = -1;
  private batchStart = -1;
  private batchEnd = -1;
  private batchCount = 0;
  private afterComma = false;
  private key = "";
  private listed = 0;
  private readonly keys = new Set<string>();
  /** Top-level values other than wanted lists, by key. */
  readonly values = new Map<string, unknown>();
  /** How many elements each wanted list had. */
  readonly lengths = new Map<string, number>();

  constructor(
    private readonly wanted: ReadonlySet<string>,
    private readonly batchSize: number,
  ) {}

  /** Takes the next piece of the text; returns the batches it completed, in order. */
  push(piece: Uint8Array): ManifestBatch[] {
    let buf = piece;
    if (this.carry.length > 0) {
      buf = new Uint8Array(this.carry.length + piece.length);
      buf.set(this.carry);
      buf.set(piece, this.carry.length);
    }
    const out: ManifestBatch[] = [];
    let at = this.first ? 0 : this.carry.length;
    this.carry = new Uint8Array(0);
    if (this.first) {
      // A byte-order mark is not part of the text; it may come split over pieces.
      const bom = [0xef, 0xbb, 0xbf];
      const have = buf.length - at;
      const prefix = bom.slice(0, Math.min(3, have)).every((v, k) => buf[at + k] === v);
      if (prefix && have < 3) {
        this.carry = buf.slice(at);
        return out;
      }
      if (prefix) at += 3;
      this.first = false;
    }
    const n = buf.length;
    for (; at < n; at++) {
      if (this.kind === "container" && (this.phase === "inElement" || this.phase === "inValue")) {
        at = this.skipInside(buf, at);
        if (at === n) break;
      }
      const b = buf[at];
      switch (this.phase) {
        case "start":
          if (isSpace(b)) break;
          if (b !== OPEN_BRACE) throw new ScanFailed();
          this.phase = "key";
          this.afterComma = false;
          break;
        case "key":
          if (isSpace(b)) break;
          if (b === CLOSE_BRACE && !this.afterComma) {
            this.phase = "end";
            break;
          }
          if (b !== QUOTE) throw new ScanFailed();
          this.tokenStart = at;
          this.escaped = false;
          this.phase = "inKey";
          break;
        case "inKey":
          if (this.escaped) this.escaped = false;
          else if (b === BACKSLASH) this.escaped = true;
          else if (b === QUOTE) {
            this.key = JSON.parse(decoder.decode(buf.subarray(this.tokenStart, at + 1))) as string;
            if (this.keys.has(this.key)) throw new ScanFailed();
            this.keys.add(this.key);
            this.tokenStart = -1;
            this.phase = "colon";
          }
          break;
        case "colon":
          if (isSpace(b)) break;
          if (b !== COLON) throw new ScanFailed();
          this.phase = "value";
          break;
        case "value":
          if (isSpace(b)) break;
          if (b === OPEN_BRACKET && this.wanted.has(this.key)) {
            this.phase = "list";
            this.afterComma = false;
            this.listed = 0;
            break;
          }
          this.tokenStart = at;
          this.startValue(b);
          this.phase = "inValue";
          break;
        case "list":
          if (isSpace(b)) break;
          if (b === CLOSE_BRACKET && !this.afterComma) {
            this.endList(buf, out);
            break;
          }
          if (b === COMMA || b === CLOSE_BRACKET || b === CLOSE_BRACE || b === COLON) throw new ScanFailed();
          if (this.batchStart < 0) this.batchStart = at;
          this.startValue(b);
          this.phase = "inElement";
          break;
        case "inValue":
        case "inElement": {
          const end = this.valueEnd(b, at);
          if (end < 0) break;
          if (this.phase === "inValue") {
            this.values.set(this.key, JSON.parse(decoder.decode(buf.subarray(this.tokenStart, end))));
            this.tokenStart = -1;
            this.phase = "afterValue";
          } else {
            this.batchEnd = end;
            this.batchCount++;
            this.listed++;
            this.phase = "afterElement";
            if (this.batchCount === this.batchSize) this.flush(buf, out);
          }
          // A primitive ends at the byte after it, which the next phase reads.
          if (end === at) at--;
          break;
        }
        case "afterElement":
          if (isSpace(b)) break;
          if (b === COMMA) {
            this.phase = "list";
            this.afterComma = true;
          } else if (b === CLOSE_BRACKET) this.endList(buf, out);
          else throw new ScanFailed();
          break;
        case "afterValue":
          if (isSpace(b)) break;
          if (b === COMMA) {
            this.phase = "key";
            this.afterComma = true;
          } else if (b === CLOSE_BRACE) this.phase = "end";
          else throw new ScanFailed();
          break;
        case "end":
          if (!isSpace(b)) throw new ScanFailed();
          break;
      }
    }
    // What is still being read goes on with the next piece.
    const keep = this.batchStart >= 0 ? this.batchStart : this.tokenStart;
    if (keep >= 0) {
      this.carry = buf.slice(keep);
      if (this.batchStart >= 0) {
        this.batchStart -= keep;
        if (this.batchEnd >= 0) this.batchEnd -= keep;
      }
      if (this.tokenStart >= 0) this.tokenStart -= keep;
    }
    return out;
  }

  /** After the last piece: throws ScanFailed unless the text was one whole object. */
  end(): void {
    if (this.phase !== "end") throw new ScanFailed();
  }

  // Runs through a container's bytes up to the one that closes it (left for
  // valueEnd) or the end of the buffer: the records' own bytes, most of the text.
  private skipInside(buf: Uint8Array, from: number): number {
    let depth = this.depth;
    let inString = this.inString;
    let escaped = this.escaped;
    let at = from;
    const n = buf.length;
    for (; at < n; at++) {
      const c = buf[at];
      if (inString) {
        if (escaped) escaped = false;
        else if (c === BACKSLASH) escaped = true;
        else if (c === QUOTE) inString = false;
      } else if (c === QUOTE) inString = true;
      else if (c === OPEN_BRACE || c === OPEN_BRACKET) depth++;
      else if ((c === CLOSE_BRACE || c === CLOSE_BRACKET) && depth === 1) break;
      else if (c === CLOSE_BRACE || c === CLOSE_BRACKET) depth--;
    }
    this.depth = depth;
    this.inString = inString;
    this.escaped = escaped;
    return at;
  }

  private startValue(b: number): void {
    this.depth = 0;
    this.inString = false;
    this.escaped = false;
    if (b === QUOTE) {
      this.kind = "string";
      this.inString = true;
    } else if (b === OPEN_BRACE || b === OPEN_BRACKET) {
      this.kind = "container";
      this.depth = 1;
    } else {
      this.kind = "primitive";
    }
  }

  // Where the value being read ends (the offset after it) once `b` at `at`
  // shows it; −1 while it goes on. Its first byte was taken by startValue.
  private valueEnd(b: number, at: number): number {
    if (this.kind === "primitive") {
      return b === COMMA || b === CLOSE_BRACE || b === CLOSE_BRACKET || isSpace(b) ? at : -1;
    }
    if (this.inString) {
      if (this.escaped) this.escaped = false;
      else if (b === BACKSLASH) this.escaped = true;
      else if (b === QUOTE) {
        this.inString = false;
        if (this.kind === "string") return at + 1;
      }
      return -1;
    }
    if (b === QUOTE) this.inString = true;
    else if (b === OPEN_BRACE || b === OPEN_BRACKET) this.depth++;
    else if (b === CLOSE_BRACE || b === CLOSE_BRACKET) {
      this.depth--;
      if (this.depth === 0) return at + 1;
    }
    return -1;
  }

  private flush(buf: Uint8Array, out: ManifestBatch[]): void {
    if (this.batchCount === 0) return;
    // The bytes between the elements are the list's own commas and spaces.
    const text = decoder.decode(buf.subarray(this.batchStart, this.batchEnd));
    out.push({ key: this.key, from: this.listed - this.batchCount, records: JSON.parse(`[${text}]`) as unknown[] });
    this.batchStart = -1;
    this.batchEnd = -1;
    this.batchCount = 0;
  }

  private endList(buf: Uint8Array, out: ManifestBatch[]): void {
    this.flush(buf, out);
    this.lengths.set(this.key, this.listed);
    this.phase = "afterValue";
  }
}
