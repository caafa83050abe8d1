import { describe, expect, it } from "vitest";
import { notSavedText } from "./download";
import { messageOf } from "./messages";

describe("texts for failures", () => {
  it("says which file was not saved, and why when the host said", () => {
    expect([
      notSavedText("备份文件", "已取消保存"),
      notSavedText("备份文件", undefined),
      notSavedText("PDF 文件", "磁盘已满"),
      notSavedText("PDF 文件", ""),
    ]).toEqual(["备份文件没有保存：已取消保存", "备份文件没有保存", "PDF 文件没有保存：磁盘已满", "PDF 文件没有保存"]);
  });

  it("turns failures into texts for the user", () => {
    const cases: [unknown, string][] = [
      [new Error("网络断了"), "网络断了"],
      ["下载失败：timeout", "下载失败：timeout"],
      [undefined, "未知错误"],
      [null, "未知错误"],
      [new Error(""), "未知错误"],
      [42, "42"],
      [{ message: "对象消息" }, "对象消息"],
    ];
    for (const [failure, text] of cases) expect(messageOf(failure)).toBe(text);
  });

  it("shows a dialog's own fallback only when the failure carries no message", () => {
    const cases: [unknown, string][] = [
      [new Error("这不是墨舟的备份文件"), "这不是墨舟的备份文件"],
      ["存储已满", "存储已满"],
      [{ message: "磁盘已满" }, "磁盘已满"],
      [new Error(""), "导出失败"],
      ["", "导出失败"],
      [{ message: "" }, "导出失败"],
      [undefined, "导出失败"],
      [null, "导出失败"],
    ];
    for (const [failure, text] of cases) expect(messageOf(failure, "导出失败")).toBe(text);
  });
});
