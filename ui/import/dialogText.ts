// Texts and rules of the import dialog that do not need a DOM.

export type ImportMode = "pdf" | "image" | "blank";

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

/** The second line of the PDF file row. */
export function pdfFileMeta(size: number, pageCount: number | undefined): string {
  if (pageCount === undefined) return `${sizeText(size)} · 正在解析`;
  return `共 ${pageCount} 页 · ${sizeText(size)}`;
}

export function imageChoiceTitle(count: number): string {
  return `已选 ${count} 张图片`;
}

export function imageChoiceNames(names: readonly string[]): string {
  const shown = names.slice(0, 2).join("、");
  return names.length > 2 ? `${shown} 等 ${names.length} 个文件` : shown;
}

/** What the page-count field sets: 1 … 200, an empty field or 0 counting as 1. Fractions stay; the notebook floors them. */
export function pageCountFromField(value: string): number {
  const n = value.trim() === "" ? Number.NaN : Number(value);
  if (!Number.isFinite(n) || n === 0) return 1;
  return Math.max(1, Math.min(200, n));
}

export function notebookTitleFromField(value: string): string {
  return value.trim() || "新笔记";
}

export function progressPercent(current: number | undefined, total: number | undefined): number {
  if (current === undefined || total === undefined || !(total > 0)) return 40;
  return Math.round((current / total) * 100);
}

export function progressLabel(stage: string, current: number | undefined, total: number | undefined): string {
  return total === undefined ? stage : `${stage} ${current ?? 0} / ${total}`;
}

export interface StartState {
  mode: ImportMode;
  busy: boolean;
  hasPdf: boolean;
  imageCount: number;
  pageCount: number;
}

export function canStart(s: StartState): boolean {
  if (s.busy) return false;
  if (s.mode === "pdf") return s.hasPdf;
  if (s.mode === "image") return s.imageCount > 0;
  return s.pageCount > 0;
}
