// Standard base64 with "=" padding. Decoding is forgiving: ASCII white space
// is skipped and missing final padding is accepted; any other character
// outside the alphabet fails.

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const VALUES = new Int16Array(128).fill(-1);
for (let k = 0; k < ALPHABET.length; k++) VALUES[ALPHABET.charCodeAt(k)] = k;
const CODES = new TextEncoder().encode(ALPHABET);
const ascii = new TextDecoder();

// Pieces of whole 3-byte groups (just under 32768 bytes), so each piece
// encodes on its own to exactly its part of the whole text.
const PIECE = 32766;

export function bytesToBase64(bytes: Uint8Array): string {
  const parts: string[] = [];
  const buffer = new Uint8Array((PIECE / 3) * 4);
  for (let at = 0; at < bytes.length; at += PIECE) {
    const end = Math.min(at + PIECE, bytes.length);
    let w = 0;
    let k = at;
    for (; k + 2 < end; k += 3) {
      const group = (bytes[k]! << 16) | (bytes[k + 1]! << 8) | bytes[k + 2]!;
      buffer[w++] = CODES[group >> 18]!;
      buffer[w++] = CODES[(group >> 12) & 63]!;
      buffer[w++] = CODES[(group >> 6) & 63]!;
      buffer[w++] = CODES[group & 63]!;
    }
    if (k < end) {
      const two = k + 1 < end;
      const group = (bytes[k]! << 16) | (two ? bytes[k + 1]! << 8 : 0);
      buffer[w++] = CODES[group >> 18]!;
      buffer[w++] = CODES[(group >> 12) & 63]!;
      buffer[w++] = two ? CODES[(group >> 6) & 63]! : 0x3d;
      buffer[w++] = 0x3d;
    }
    parts.push(ascii.decode(buffer.subarray(0, w)));
  }
  return parts.join("");
}

export class Base64Error extends Error {
  constructor(message: string) {
    super(message);
    this.name = "Base64Error";
  }
}

function isAsciiSpace(code: number): boolean {
  return code === 0x20 || code === 0x09 || code === 0x0a || code === 0x0c || code === 0x0d;
}

export function base64ToBytes(text: string): Uint8Array {
  const n = text.length;
  // One pass, checking as it decodes. Without white space the size is exact.
  let end = n;
  while (end > 0 && text.charCodeAt(end - 1) === 0x3d) end--;
  const out = new Uint8Array(Math.floor((end * 3) / 4));
  let w = 0;
  let bits = 0;
  let count = 0;
  let data = 0;
  let padding = 0;
  for (let k = 0; k < n; k++) {
    const code = text.charCodeAt(k);
    const value = code < 128 ? VALUES[code]! : -1;
    if (value >= 0 && padding === 0) {
      data++;
      bits = (bits << 6) | value;
      if (++count === 4) {
        out[w++] = (bits >> 16) & 0xff;
        out[w++] = (bits >> 8) & 0xff;
        out[w++] = bits & 0xff;
        bits = 0;
        count = 0;
      }
    } else if (code === 0x3d) {
      padding++;
    } else if (!isAsciiSpace(code)) {
      throw new Base64Error(`base64 里有不认识的字符（第 ${k + 1} 个）`);
    }
  }
  if (padding > 0 && ((data + padding) % 4 !== 0 || padding > 2)) throw new Base64Error("base64 的补位不对");
  if (count === 1) throw new Base64Error("base64 的长度不对");
  if (count === 3) {
    out[w++] = (bits >> 10) & 0xff;
    out[w++] = (bits >> 2) & 0xff;
  } else if (count === 2) {
    out[w++] = (bits >> 4) & 0xff;
  }
  return w === out.length ? out : out.slice(0, w);
}
