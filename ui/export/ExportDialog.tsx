import { useEffect, useRef, useState } from "react";
import type { Book, Page, Stroke } from "../store";
import { getAsset, listStrokes } from "../store";
import { pdfPageCount } from "../render";
import type { ExportOptions, ExportResult } from "./exportPdf";
import { loadPdfExporter } from "./load";
import { Dialog, DialogTitle, messageOf, notSavedText, useDownloadReport } from "../common";
import "./ExportDialog.css";

export interface ExportDialogProps {
  book: Book;
  pages: readonly Page[];
  currentIndex: number;
  /** Hands the finished file to the host's download handling. */
  save: (blob: Blob, fileName: string) => Promise<void> | void;
  onClose: () => void;
  /**
   * A page's strokes as the reader holds them; by default as stored. The open
   * book's edits may not have reached the database yet.
   */
  strokesOf?: (pageId: string) => Promise<readonly Stroke[]>;
}

type Phase = { kind: "idle" } | { kind: "busy"; done: number; total: number } | { kind: "done"; result: ExportResult };

function exportProgressText(done: number, total: number): string {
  return done >= total ? "正在生成文件…" : `正在导出第 ${done + 1} / ${total} 页`;
}

export function ExportDialog({ book, pages, currentIndex, save, onClose, strokesOf }: ExportDialogProps) {
  const [range, setRange] = useState<ExportOptions["range"]>("all");
  const [ink, setInk] = useState(true);
  const [phase, setPhase] = useState<Phase>({ kind: "idle" });
  const [error, setError] = useState<string | null>(null);
  const abort = useRef<AbortController | null>(null);
  const busy = phase.kind === "busy";

  const [savedAs, setSavedAs] = useState<string | null>(null);

  useEffect(() => () => abort.current?.abort(), []);

  // In the native host the save itself can still fail or be cancelled; the
  // dialog must not then say the file was exported.
  const offer = useDownloadReport((report) => {
    if (report.ok) {
      // The host may have saved it under a free name beside an older export.
      const saved = report.path?.split(/[\\/]/).pop();
      if (saved) setSavedAs(saved);
      return;
    }
    console.error("export not saved", report);
    setPhase({ kind: "idle" });
    setError(notSavedText("PDF 文件", report.error));
  });

  const close = () => {
    abort.current?.abort();
    onClose();
  };

  const start = async () => {
    const controller = new AbortController();
    abort.current = controller;
    setError(null);
    const total = range === "current" ? 1 : pages.length;
    setPhase({ kind: "busy", done: 0, total });
    try {
      const { exportBookPdf, ExportCancelled } = await loadPdfExporter();
      try {
        const result = await exportBookPdf(
          book,
          pages,
          { range, currentIndex, ink },
          { getAsset, listStrokes: strokesOf ?? listStrokes, pdfPageCount },
          (done, all) => {
            if (!controller.signal.aborted) setPhase({ kind: "busy", done, total: all });
          },
          controller.signal,
        );
        if (controller.signal.aborted) throw new ExportCancelled();
        offer(result.fileName);
        setSavedAs(null);
        await save(result.blob, result.fileName);
        setPhase({ kind: "done", result });
      } catch (failure) {
        if (failure instanceof ExportCancelled) {
          setPhase({ kind: "idle" });
          return;
        }
        throw failure;
      }
    } catch (failure) {
      console.error(failure);
      setError(messageOf(failure, "导出失败，请重试"));
      setPhase({ kind: "idle" });
    }
  };

  return (
    <Dialog
      className="dialog ex dialog-rise"
      scrimClassName="ex-scrim"
      busy={busy}
      onClose={close}
      // Escape while the export runs stops it, as "取消" does.
      onEscape={() => {
        if (busy) abort.current?.abort();
        else onClose();
      }}
    >
        <header className="dialog-head ex-head">
          <div>
            <DialogTitle className="dialog-title ex-title">导出 PDF</DialogTitle>
            <p className="ex-sub">{book.title}</p>
          </div>
          <button type="button" className="icon-btn ex-close" aria-label="关闭" disabled={busy} onClick={close}>
            ✕
          </button>
        </header>
        <div className="ex-body">
          <fieldset className="ex-group" disabled={busy}>
            <legend>页面</legend>
            <label className="ex-option">
              <input type="radio" name="ex-range" checked={range === "all"} onChange={() => setRange("all")} />
              全部页面（{pages.length} 页）
            </label>
            <label className="ex-option">
              <input type="radio" name="ex-range" checked={range === "current"} onChange={() => setRange("current")} />
              当前页（第 {currentIndex + 1} 页）
            </label>
          </fieldset>
          <label className="ex-option ex-ink">
            <input type="checkbox" checked={ink} disabled={busy} onChange={(event) => setInk(event.target.checked)} />
            包含笔迹
          </label>
          {error && (
            <p className="ex-error" role="alert">
              {error}
            </p>
          )}
          {phase.kind === "busy" && (
            <div className="ex-progress">
              <div className="ex-bar">
                <div className="ex-bar-fill" style={{ width: `${phase.total ? Math.round((phase.done / phase.total) * 100) : 0}%` }} />
              </div>
              <div className="ex-progress-text">{exportProgressText(phase.done, phase.total)}</div>
            </div>
          )}
          {phase.kind === "done" && (
            <div className="ex-result" role="status">
              <p>已导出 {phase.result.pageCount} 页：{savedAs ?? phase.result.fileName}</p>
              {phase.result.notes.map((note) => (
                <p key={note} className="ex-note">
                  {note}
                </p>
              ))}
            </div>
          )}
        </div>
        <footer className="ex-foot">
          {busy ? (
            <button type="button" className="btn-ghost ex-cancel" onClick={() => abort.current?.abort()}>
              取消导出
            </button>
          ) : (
            <button type="button" className="btn-ghost" onClick={close}>
              {phase.kind === "done" ? "完成" : "取消"}
            </button>
          )}
          <button type="button" className="btn-primary ex-start" disabled={busy || pages.length === 0} onClick={start}>
            {busy ? "正在导出…" : "导出"}
          </button>
        </footer>
    </Dialog>
  );
}
