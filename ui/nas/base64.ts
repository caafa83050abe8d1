// Standard base64 with "=" padding. Decoding is forgiving: ASCII white space
// is skipped and missing final padding is accepted; any other character
// outside the alphabet fails.

const PIECE = 32768;
const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const VALUES = new Int16Array(128).fill(-1);
for (let k = 0; k < ALPHABET.length; k++) VALUES[ALPHABET.charCodeAt(k)] = k;

export function bytesToBase64(bytes: Uint8Array): string {
  // Binary text built in pieces, so no call gets more arguments than an engine allows.
  const parts: string[] = [];
  for (let at = 0; at < bytes.length; at += PIECE) {
    parts.push(String.fromCharCode.apply(null, bytes.subarray(at, at + PIECE) as unknown as number[]));
  }
  return btoa(parts.join(""));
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
  // Count the alphabet characters first so the output is allocated once.
  let data = 0;
  let padding = 0;
  for (let k = 0; k < n; k++) {
    const code = text.charCodeAt(k);
    if (isAsciiSpace(code)) continue;
    if (code === 0x3d) {
      padding++;
      continue;
    }
    if (padding > 0 || code >= 128 || VALUES[code]! < 0) throw new Base64Error(`base64 里有不认识的字符（第 ${k + 1} 个）`);
    data++;
  }
  if (padding > 0 && ((data + padding) % 4 !== 0 || padding > 2)) throw new Base64Error("base64 的补位不对");
  if (data % 4 === 1) throw new Base64Error("base64 的长度不对");
  const out = new Uint8Array(Math.floor((data * 3) / 4));
  let bits = 0;
  let count = 0;
  let w = 0;
  for (let k = 0; k < n; k++) {
    const code = text.charCodeAt(k);
    if (code >= 128) continue;
    const value = VALUES[code]!;
    if (value < 0) continue;
    bits = (bits << 6) | value;
    count++;
    if (count === 4) {
      out[w++] = (bits >> 16) & 0xff;
      out[w++] = (bits >> 8) & 0xff;
      out[w++] = bits & 0xff;
      bits = 0;
      count = 0;
    }
  }
  if (count === 3) {
    out[w++] = (bits >> 10) & 0xff;
    out[w++] = (bits >> 2) & 0xff;
  } else if (count === 2) {
    out[w++] = (bits >> 4) & 0xff;
  }
  return out;
}
