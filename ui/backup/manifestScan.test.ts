import { describe, expect, it } from "vitest";
import { ManifestScanner, ScanFailed } from "./manifestScan";

const wanted = new Set(["books", "strokes"]);
const bytesOf = (text: string) => new TextEncoder().encode(text);

// The text pushed in pieces of `piece` bytes, read back in batches of two.
function scan(text: string, piece: number): Record<string, unknown> {
  const bytes = bytesOf(text);
  const scanner = new ManifestScanner(wanted, 2);
  const lists: Record<string, unknown[]> = {};
  for (let at = 0; at < Math.max(1, bytes.length); at += piece) {
    for (const batch of scanner.push(bytes.subarray(at, at + piece))) {
      const list = (lists[batch.key] ??= []);
      expect(batch.from).toBe(list.length);
      list.push(...batch.records);
    }
  }
  scanner.end();
  for (const [key, length] of scanner.lengths) expect(lists[key] ?? []).toHaveLength(length);
  const out: Record<string, unknown> = Object.fromEntries(scanner.values);
  for (const key of scanner.lengths.keys()) out[key] = lists[key] ?? [];
  return out;
}

// Whole, a byte at a time, and in pieces that cut tokens and characters anywhere.
const pieces = [1 << 20, 1, 3, 7];

describe("ManifestScanner", () => {
  it.each([
    ["compact lists and other keys", `{"version":1,"app":"pennark","books":[{"id":"a"},{"id":"b"},{"id":"c"}],"strokes":[]}`],
    ["spaces and new lines everywhere", ` {\n "books" : [ {"id" : "a"} ,\n {"id":"b"} ] , "strokes":[ ] \n} `],
    ["strings holding quotes, backslashes, brackets and commas", String.raw`{"books":[{"id":"a\"]},{\\","t":"[{\u4e66}]"},{"id":"名字, 又一个"}]}`],
    ["nested arrays and objects in records", `{"strokes":[{"points":[{"x":1,"y":[2,[3]],"p":{"q":{}}}]},{"points":[]}]}`],
    ["a wanted key that is not a list", `{"books":{"id":"a"},"strokes":null}`],
    ["numbers, literals and an empty object", `{"n":-1.5e3,"t":true,"f":false,"z":null,"o":{},"books":[1,"x",null,[],-2.5e-3]}`],
    ["no keys at all", `{}`],
  ])("reads %s as JSON.parse does", (_name, text) => {
    for (const piece of pieces) expect(scan(text, piece)).toEqual(JSON.parse(text));
  });

  it("skips a byte-order mark", () => {
    for (const piece of pieces) expect(scan(`\ufeff{"books":[{"id":"a"}]}`, piece)).toEqual({ books: [{ id: "a" }] });
  });

  it.each([
    ["a list cut short", `{"books":[{"id":"a"},`],
    ["a string cut short", `{"books":[{"id":"a`],
    ["a missing comma", `{"books":[{"id":"a"} {"id":"b"}]}`],
    ["a comma before the end of a list", `{"books":[{"id":"a"},]}`],
    ["a comma before the end of the object", `{"books":[],}`],
    ["text after the object", `{"books":[]} x`],
    ["a top-level array", `[1, 2]`],
    ["an empty text", ``],
    // JSON.parse lets the last count; the whole text is parsed then.
    ["a repeated key", `{"books":[{"id":"old"}],"books":[{"id":"new"}]}`],
  ])("gives up on %s", (_name, text) => {
    for (const piece of pieces) expect(() => scan(text, piece)).toThrow(ScanFailed);
  });

  it("leaves a bad number in a record to the parser of its batch", () => {
    expect(() => scan(`{"books":[{"id":1x}]}`, 4)).toThrow(SyntaxError);
  });
});
