import { describe, expect, it } from "vitest";
import { EXPORT_FAILED, RESTORE_FAILED, exportDoneText, failureText, notSavedText, restoreDoneText } from "./texts";

describe("backup dialog texts", () => {
  it("says sizes in MB to one decimal and the restored counts", () => {
    expect([0, 104858, 1048576, 1572864, 368 * 1048576 + 1].map(exportDoneText)).toEqual([
      "备份已导出（0.0 MB）",
      "备份已导出（0.1 MB）",
      "备份已导出（1.0 MB）",
      "备份已导出（1.5 MB）",
      "备份已导出（368.0 MB）",
    ]);
    expect(restoreDoneText({ books: 2, pages: 30, strokes: 0, bytes: 9 })).toBe("已还原 2 本书、30 页、0 条手写标注");
  });

  it.each([
    [new Error("这不是墨舟的备份文件"), RESTORE_FAILED, "这不是墨舟的备份文件"],
    [new Error(""), RESTORE_FAILED, "还原失败，备份文件可能已损坏"],
    [undefined, EXPORT_FAILED, "导出失败"],
    ["", EXPORT_FAILED, "导出失败"],
    ["QuotaExceededError", EXPORT_FAILED, "QuotaExceededError"],
    [{ message: "磁盘已满" }, EXPORT_FAILED, "磁盘已满"],
  ])("a failure %j shows %s's fallback only when it has no message", (failure, fallback, shown) => {
    expect(failureText(failure, fallback)).toBe(shown);
  });

  it("says why an exported file was not saved", () => {
    expect(notSavedText("已取消保存")).toBe("备份文件没有保存：已取消保存");
    expect(notSavedText(undefined)).toBe("备份文件没有保存");
  });
});
