import { describe, expect, it } from "vitest";
import { exportDoneText, restoreDoneText } from "./texts";

describe("backup dialog texts", () => {
  it("says sizes in MB to one decimal and the restored counts", () => {
    expect([0, 104858, 1048576, 1572864, 368 * 1048576 + 1].map((bytes) => exportDoneText(bytes))).toEqual([
      "备份已导出（0.0 MB）",
      "备份已导出（0.1 MB）",
      "备份已导出（1.0 MB）",
      "备份已导出（1.5 MB）",
      "备份已导出（368.0 MB）",
    ]);
    expect(exportDoneText(1048576, 3)).toBe("备份已导出（1.0 MB），其中 3 条记录有不合规的数值，已按默认值修正");
    expect(restoreDoneText({ books: 2, pages: 30, strokes: 0, bytes: 9 })).toBe("已还原 2 本书、30 页、0 条手写标注");
  });
});
