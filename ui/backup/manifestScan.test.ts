import { describe, expect, it } from "vitest";
import { ScanFailed, parseElements, scanManifest } from "./manifestScan";

const wanted = new Set(["books", "strokes"]);
const bytesOf = (text: string) => new TextEncoder().encode(text);

// What JSON.parse reads from the text, read back through the scanner in batches of two.
function scanned(text: string): Record<string, unknown> {
  const bytes = bytesOf(text);
  const out: Record<string, unknown> = {};
  for (const [key, list] of scanManifest(bytes, wanted)) {
    if (!list.elements) {
      out[key] = JSON.parse(new TextDecoder().decode(bytes.subarray(list.start, list.end)));
      continue;
    }
    const items: unknown[] = [];
    const count = list.elements.length / 2;
    for (let from = 0; from < count; from += 2) items.push(...parseElements(bytes, list, from, Math.min(count, from + 2)));
    out[key] = items;
  }
  return out;
}

describe("scanManifest", () => {
  it.each([
    ["compact lists and other keys", `{"version":1,"app":"pennark","books":[{"id":"a"},{"id":"b"},{"id":"c"}],"strokes":[]}`],
    ["spaces and new lines everywhere", ` {\n "books" : [ {"id" : "a"} ,\n {"id":"b"} ] , "strokes":[ ] \n} `],
    ["strings holding quotes, backslashes, brackets and commas", String.raw`{"books":[{"id":"a\"]},{\\","t":"[{\u4e66}]"},{"id":"名字, 又一个"}]}`],
    ["nested arrays and objects in records", `{"strokes":[{"points":[{"x":1,"y":[2,[3]],"p":{"q":{}}}]},{"points":[]}]}`],
    ["a repeated key, the last counting", `{"books":[{"id":"old"}],"books":[{"id":"new"}]}`],
    ["a wanted key that is not a list", `{"books":{"id":"a"},"strokes":null}`],
    ["numbers, literals and an empty object", `{"n":-1.5e3,"t":true,"f":false,"z":null,"o":{},"books":[1,"x",null,[]]}`],
    ["no keys at all", `{}`],
  ])("reads %s as JSON.parse does", (_name, text) => {
    expect(scanned(text)).toEqual(JSON.parse(text));
  });

  it("skips a byte-order mark", () => {
    expect(scanned(`\ufeff{"books":[{"id":"a"}]}`)).toEqual({ books: [{ id: "a" }] });
  });

  it.each([
    ["a list cut short", `{"books":[{"id":"a"},`],
    ["a string cut short", `{"books":[{"id":"a`],
    ["a missing comma", `{"books":[{"id":"a"} {"id":"b"}]}`],
    ["text after the object", `{"books":[]} x`],
    ["a top-level array", `[1, 2]`],
    ["an empty text", ``],
  ])("gives up on %s", (_name, text) => {
    expect(() => scanManifest(bytesOf(text), wanted)).toThrow(ScanFailed);
  });

  it("leaves a bad number in a record to the parser of its batch", () => {
    const bytes = bytesOf(`{"books":[{"id":1x}]}`);
    const list = scanManifest(bytes, wanted).get("books")!;
    expect(() => parseElements(bytes, list, 0, 1)).toThrow(SyntaxError);
  });
});
