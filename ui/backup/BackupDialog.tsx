import { useCallback, useEffect, useRef, useState } from "react";
import {
  EXPORT_FAILED,
  RESTORE_ACCEPT,
  RESTORE_FAILED,
  exportDoneText,
  restoreDoneText,
} from "./texts";
import { Dialog, DialogTitle, downloadFile, messageOf, notSavedText, useDownloadReport } from "../common";
import "./BackupDialog.css";

export interface BackupDialogProps {
  onClose: () => void;
  /** After a restore; the dialog stays open while the shelf reloads. */
  onRestored: () => void;
}

type Busy = "none" | "export" | "restore";

// The archive code (and its zip library) is loaded on first use, out of the start-up script.
const loadArchive = () => import("./archive");

export function BackupDialog({ onClose, onRestored }: BackupDialogProps) {
  const [busy, setBusy] = useState<Busy>("none");
  const [progress, setProgress] = useState("");
  const [error, setError] = useState("");
  const [done, setDone] = useState("");
  const picker = useRef<HTMLInputElement>(null);
  const mounted = useRef(true);
  const isBusy = busy !== "none";

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // A save that failed after the export itself succeeded must not read as a finished backup.
  const offer = useDownloadReport((report) => {
    if (report.ok) return;
    console.error("backup not saved", report);
    setDone("");
    setError(notSavedText("备份文件", report.error));
  });

  const close = useCallback(() => {
    if (!isBusy) onClose();
  }, [isBusy, onClose]);

  const start = (kind: Busy) => {
    setBusy(kind);
    setError("");
    setDone("");
  };
  const report = (text: string) => {
    if (mounted.current) setProgress(text);
  };
  const finish = () => {
    setBusy("none");
    setProgress("");
  };

  const runExport = async () => {
    if (isBusy) return;
    start("export");
    try {
      const { backupFileName, exportArchive } = await loadArchive();
      const archive = await exportArchive(report);
      const name = backupFileName();
      offer(name);
      downloadFile(archive, name);
      if (mounted.current) setDone(exportDoneText(archive.size, archive.repaired));
    } catch (failure) {
      console.error("backup export failed", failure);
      if (mounted.current) setError(messageOf(failure, EXPORT_FAILED));
    } finally {
      if (mounted.current) finish();
    }
  };

  const runRestore = async (file: File) => {
    if (isBusy) return;
    start("restore");
    try {
      const { restoreArchive } = await loadArchive();
      const counts = await restoreArchive(file, report);
      if (mounted.current) setDone(restoreDoneText(counts));
      onRestored();
    } catch (failure) {
      console.error("backup restore failed", failure);
      if (mounted.current) setError(messageOf(failure, RESTORE_FAILED));
    } finally {
      if (mounted.current) {
        finish();
        // Cleared so that the same file can be picked again.
        if (picker.current) picker.current.value = "";
      }
    }
  };

  return (
    <Dialog className="dialog bk dialog-rise" scrimClassName="bk-scrim" busy={isBusy} onClose={close}>
        <div className="bk-head">
          <DialogTitle className="dialog-title bk-title">备份与还原</DialogTitle>
          <p className="bk-sub">数据只存在这台设备，换设备或清了浏览器数据就没了。重要内容请定期导出。</p>
        </div>

        <div className="bk-item">
          <div className="bk-item-text">
            <div className="bk-item-title">导出备份</div>
            <div className="bk-item-desc">把全部书、页面和手写标注打包成一个文件，可存到网盘或 U 盘。</div>
          </div>
          <button type="button" className="btn-primary bk-export" disabled={isBusy} onClick={runExport}>
            {busy === "export" ? "导出中…" : "导出"}
          </button>
        </div>

        <div className="bk-hair" />

        <div className="bk-item">
          <div className="bk-item-text">
            <div className="bk-item-title">从备份还原</div>
            <div className="bk-item-desc">导入一个之前导出的备份文件。同名的书会合并，不会覆盖你现有的其他书。</div>
          </div>
          <button
            type="button"
            className="btn-ghost bk-restore"
            disabled={isBusy}
            onClick={() => picker.current?.click()}
          >
            {busy === "restore" ? "还原中…" : "选择文件"}
          </button>
          <input
            ref={picker}
            className="bk-file"
            type="file"
            accept={RESTORE_ACCEPT}
            hidden
            disabled={isBusy}
            onChange={(event) => {
              const file = event.target.files?.[0];
              if (file) void runRestore(file);
            }}
          />
        </div>

        {progress !== "" && (
          <div className="bk-progress" role="status">
            <span className="spinner bk-spin" aria-hidden="true" />
            <span>{progress}</span>
          </div>
        )}
        {done !== "" && <div className="bk-done">{done}</div>}
        {error !== "" && (
          <div className="bk-error" role="alert">
            {error}
          </div>
        )}

        <div className="bk-foot">
          <button type="button" className="btn-ghost bk-close" disabled={isBusy} onClick={close}>
            关闭
          </button>
        </div>
    </Dialog>
  );
}
