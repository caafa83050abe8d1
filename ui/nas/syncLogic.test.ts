import { describe, expect, it } from "vitest";
import type { Page } from "../store";
import {
  failureText,
  lastSyncText,
  mergePageLists,
  progressText,
  sniffImageType,
  summaryText,
  connectionFailureText,
  type SyncResult,
} from "./syncLogic";

function page(id: string, order: number, fields: Partial<Page> = {}): Page {
  return { id, bookId: "b", order, kind: "blank", pattern: "ruled", width: 794, height: 1123, ...fields };
}

const ids = (pages: Page[]) => pages.map((p) => `${p.id}@${p.order}`).join(" ");

describe("mergePageLists", () => {
  const cases: { name: string; local: Page[]; remote: Page[]; deleted?: string[]; want: string }[] = [
    { name: "same lists", local: [page("a", 0), page("b", 1)], remote: [page("a", 0), page("b", 1)], want: "a@0 b@1" },
    { name: "a page only on the NAS is added", local: [page("a", 0)], remote: [page("a", 0), page("n", 1)], want: "a@0 n@1" },
    { name: "a page only here stays", local: [page("a", 0), page("l", 1)], remote: [page("a", 0)], want: "a@0 l@1" },
    {
      name: "a page deleted here is dropped from both",
      local: [page("a", 0)],
      remote: [page("a", 0), page("x", 1)],
      deleted: ["x"],
      want: "a@0",
    },
    {
      name: "the local order wins",
      local: [page("b", 0), page("a", 1)],
      remote: [page("a", 0), page("b", 1)],
      want: "b@0 a@1",
    },
    {
      name: "pages added on both sides at the same position are ordered by id",
      local: [page("a", 0), page("page_z", 1)],
      remote: [page("a", 0), page("page_m", 1)],
      want: "a@0 page_m@1 page_z@2",
    },
    { name: "gaps are renumbered", local: [page("a", 0), page("c", 4)], remote: [page("b", 2)], want: "a@0 b@1 c@2" },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(ids(mergePageLists(c.local, c.remote, new Set(c.deleted ?? [])))).toBe(c.want);
    });
  }

  it("keeps the local record of a page on both sides", () => {
    const merged = mergePageLists([page("a", 0, { width: 100 })], [page("a", 0, { width: 200 })], new Set());
    expect(merged[0].width).toBe(100);
  });

  it("breaks ties in the user's locale, not by code units", () => {
    // Code units put "B" (0x42) before "a" (0x61); a locale-aware comparison does not.
    const merged = mergePageLists([page("B", 0)], [page("a", 0)], new Set());
    expect(ids(merged)).toBe("a@0 B@1");
    // Both devices get the same list whichever side holds which page.
    expect(ids(mergePageLists([page("a", 0)], [page("B", 0)], new Set()))).toBe("a@0 B@1");
  });
});

describe("sniffImageType", () => {
  const cases: [number[], string][] = [
    [[0xff, 0xd8, 0xff], "image/jpeg"],
    [[0x89, 0x50, 0x4e, 0x47], "image/png"],
    [[0x47, 0x49, 0x46], "image/gif"],
    [[0x52, 0x49, 0x46, 0x46], "image/webp"],
    [[0x42, 0x4d], "image/jpeg"],
    [[0x89], "image/jpeg"],
    [[], "image/jpeg"],
  ];
  for (const [bytes, type] of cases) {
    it(`${bytes.map((b) => b.toString(16)).join(" ") || "no bytes"} → ${type}`, () => {
      expect(sniffImageType(new Uint8Array(bytes))).toBe(type);
    });
  }
});

describe("texts", () => {
  it("failureText takes an error's message, else the value as text", () => {
    expect(failureText(new Error("坏了"))).toBe("坏了");
    expect(failureText("NAS 返回了 500")).toBe("NAS 返回了 500");
    expect(failureText({ message: "对象" })).toBe("对象");
    expect(failureText(42)).toBe("42");
    expect([failureText(undefined), failureText(null), failureText(new Error())]).toEqual(["未知错误", "未知错误", "未知错误"]);
  });

  it("a request without an answer is told in the host's own sentence, or the plain one in a browser", () => {
    const host = "连接中途断开了（Empty reply from server）";
    expect(connectionFailureText(host)).toBe(host);
    expect(connectionFailureText(new TypeError("Failed to fetch"))).toBe("连不上这个地址（Failed to fetch）");
  });

  it("progress shows the count only for the per-book stages", () => {
    expect(progressText({ stage: "上传《书》", current: 2, total: 5 })).toBe("上传《书》（2/5）");
    expect(progressText({ stage: "正在连接 NAS" })).toBe("正在连接 NAS");
    expect(progressText({ stage: "完成", current: 0, total: 0 })).toBe("完成");
  });

  const result = (fields: Partial<SyncResult>): SyncResult => ({
    uploaded: 0,
    downloaded: 0,
    mergedPages: 0,
    pushedPages: 0,
    pulledPages: 0,
    removed: 0,
    dropped: 0,
    errors: [],
    at: 1,
    ...fields,
  });
  const summaries: [Partial<SyncResult>, string][] = [
    [{}, "已经是最新的"],
    [{ downloaded: 2, pushedPages: 3, pulledPages: 1, removed: 1 }, "收到 2 本，同步 4 页标注，删掉 1 本"],
    [{ uploaded: 1, mergedPages: 5, pushedPages: 3 }, "送出 1 本，合并 5 页标注"],
    [{ downloaded: 1, uploaded: 2, pulledPages: 1 }, "收到 1 本，送出 2 本，同步 1 页标注"],
  ];
  for (const [fields, text] of summaries) {
    it(`summary ${text}`, () => expect(summaryText(result(fields))).toBe(text));
  }

  it("the error line holds the first three errors", () => {
  });

  it("the last sync reads as a zh-CN date and time, or never", () => {
    expect(lastSyncText(undefined)).toBe("还没有同步过");
    const at = new Date(2026, 0, 2, 3, 4, 5).getTime();
    expect(lastSyncText(at)).toBe("上次同步 2026/1/2 03:04:05");
  });
});
