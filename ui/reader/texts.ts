// Texts the reader builds from its state.

/** Progress of an append, as the importers report it. */
export interface BusyState {
  stage: string;
  current?: number;
  total?: number;
}

/** The status line while an append runs: "正在读取版面 3 / 10". */
export function busyText(busy: BusyState): string {
  if (busy.total === undefined) return busy.stage;
  return `${busy.stage} ${busy.current ?? 0} / ${busy.total}`;
}

export function appendedNotice(added: number): string {
  return `已续加 ${added} 页`;
}

export const APPEND_FAILED = "续加失败";

/** The notice after a page deletion; "撤销" follows it as a button. */
export function pageDeletedNotice(pageNumber: number): string {
  return `已删除第 ${pageNumber} 页`;
}

export const UNDO_DELETE_TEXT = "撤销";

/** The top bar's toggle for two pages side by side (pressed while two are shown). */
export const SPREAD_TEXT = "双页";

/** A page added, deleted or moved that the database did not take. */
export const PAGE_CHANGE_FAILED = "页面改动没能保存";

/** Shown for as long as ink waits in memory because the database cannot store it. */
export const INK_UNSAVED = "手写暂时无法保存，恢复后会自动补存 · 请先不要关闭窗口";

export function zoomPercent(zoom: number): number {
  return Math.round(zoom * 100);
}
