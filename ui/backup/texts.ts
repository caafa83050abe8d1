// The backup dialog's own texts that carry figures or fall back on a failure.
import type { RestoreCounts } from "./archive";

export const EXPORT_FAILED = "导出失败";
export const RESTORE_FAILED = "还原失败，备份文件可能已损坏";
export const RESTORE_ACCEPT = ".pennark,.zip,application/zip";

export function exportDoneText(bytes: number, repaired = 0): string {
  const done = `备份已导出（${(bytes / 1048576).toFixed(1)} MB）`;
  // Records the restore would have refused, set to the defaults the NAS readers use.
  return repaired > 0 ? `${done}，其中 ${repaired} 条记录有不合规的数值，已按默认值修正` : done;
}

export function restoreDoneText({ books, pages, strokes }: RestoreCounts): string {
  return `已还原 ${books} 本书、${pages} 页、${strokes} 条手写标注`;
}
