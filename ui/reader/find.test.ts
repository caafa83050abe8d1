import { describe, expect, it } from "vitest";
import { findAll, normalize, normalizeQuery, rawText } from "./find";

describe("search text", () => {
  it.each([
    // [page text, query, matches]
    ["The FOX and the fox.", "Fox", 2],
    ["ｆｕｌｌ ｗｉｄｔｈ Full width", "full width", 2],
    ["two   spaces\nand a line end", "spaces and", 1],
    ["软件 包管理，软件包", "软件包", 2],
    ["软件　包 (ideographic space)", "软件包", 1],
    ["Tab\tSeparated, ＡＢＣ and ﬁne", "tab separated, abc and fine", 1],
    ["a func-\ntion here", "function", 1],
    ["anti-\nAliasing stays hyphenated", "antialiasing", 0],
    ["aaaa", "aa", 2],
    ["nothing", "", 0],
  ])("%j finds %j %i times", (text, query, count) => {
    expect(findAll(normalize(text).text, normalizeQuery(query))).toHaveLength(count);
  });

  it("maps every normalised character back to where it came from", () => {
    const page = { items: ["Ｆｏｘ", " ", "run-"], eol: [false, false, true] };
    const next = { items: ["Ｆｏｘ", " ", "run-", "ning"], eol: [false, false, true, false] };
    const { raw } = rawText(page);
    expect(raw).toBe("Ｆｏｘ run-\n");
    const { text, toRaw } = normalize(rawText(next).raw);
    expect(text).toBe("fox running");
    // "r" of "running" is raw index 4, its second "n" comes after the joined line end.
    expect(toRaw[text.indexOf("r")]).toBe(4);
    expect(toRaw[text.indexOf("nn") + 1]).toBe(rawText(next).starts[3]);
  });
});
