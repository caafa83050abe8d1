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

/** Shown for as long as ink waits in memory because the database cannot store it. */
export const INK_UNSAVED = "手写暂时无法保存，恢复后会自动补存 · 请先不要关闭窗口";

/** The message of a failure as shown to the user, or the fallback. */
export function failureText(failure: unknown, fallback: string): string {
  if (failure instanceof Error) return failure.message || fallback;
  if (typeof failure === "string") return failure || fallback;
  if (failure === null || failure === undefined) return fallback;
  return String(failure) || fallback;
}

export function zoomPercent(zoom: number): number {
  return Math.round(zoom * 100);
}
