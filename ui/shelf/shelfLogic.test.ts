import { describe, expect, it } from "vitest";
import type { Book } from "../store";
import { bookMetaText, filterBooks, noResultText, progressOf } from "./shelfLogic";

function book(id: string, title: string, pageCount = 1, lastPageOrder = 0): Book {
  return { id, title, coverColor: "#3E5C4B", createdAt: 0, updatedAt: 0, lastPageOrder, pageCount };
}

describe("progress and meta text", () => {
  it.each([
    [10, 0, 10, "10 页 · 10%"],
    [300, 0, 0, "300 页 · 未开始"],
    [0, 0, 0, "0 页 · 未开始"],
    [8, 0, 13, "8 页 · 13%"], // 12.5 rounds up
    [200, 0, 1, "200 页 · 1%"], // 0.5 rounds up
    [3, 2, 100, "3 页 · 100%"],
    [3, 1, 67, "3 页 · 67%"],
    [201, 0, 0, "201 页 · 未开始"],
    [4, 9, 100, "4 页 · 100%"], // remembered page past the end after deletions
  ])("%i pages at order %i", (pageCount, lastPageOrder, progress, text) => {
    expect(progressOf({ pageCount, lastPageOrder })).toBe(progress);
    expect(bookMetaText({ pageCount, lastPageOrder })).toBe(text);
  });
});

describe("filter", () => {
  const books = [book("1", "ABC 笔记"), book("2", "数学"), book("3", "abcdef"), book("4", "Notes")];

  it.each([
    ["", ["1", "2", "3", "4"]],
    ["   ", ["1", "2", "3", "4"]],
    ["abc", ["1", "3"]],
    ["  ABC ", ["1", "3"]],
    ["数", ["2"]],
    ["c 笔", ["1"]],
    ["zzz", []],
  ])("%j", (query, expected) => {
    expect(filterBooks(books, query).map((b) => b.id)).toEqual(expected);
  });

  it("keeps the query as typed in the no-result text", () => {
    expect(noResultText("  无此书 ")).toBe("没有找到「  无此书 」");
  });
});
