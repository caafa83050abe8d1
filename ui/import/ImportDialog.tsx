import { useCallback, useEffect, useRef, useState, type DragEvent, type ReactNode } from "react";
import { pdfPageCount } from "../render";
import { Dialog, DialogTitle, messageOf } from "../common";
import { createNotebook, importAsNewBook } from "./books";
import {
  canStart,
  imageChoiceNames,
  imageChoiceTitle,
  notebookTitleFromField,
  pageCountFromField,
  pdfFileMeta,
  progressLabel,
  progressPercent,
  type ImportMode,
} from "./dialogText";
import type { ImportProgress } from "./types";
import "./ImportDialog.css";

export interface ImportDialogProps {
  onClose: () => void;
  /** Called with the new book's id; the dialog stays busy until the shelf closes it. */
  onDone: (bookId: string) => void;
}

const tabs: { mode: ImportMode; label: string }[] = [
  { mode: "pdf", label: "PDF" },
  { mode: "image", label: "图片" },
  { mode: "blank", label: "空白页" },
];

const presetCounts = [1, 5, 10, 20];

function UploadIcon() {
  return (
    <svg className="imp-upload" width="44" height="40" viewBox="0 0 80 70" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" aria-hidden="true">
      <path d="M40 44 L40 14" />
      <path d="M27 27 L40 13 L53 27" strokeLinejoin="round" />
      <path d="M20 50 L20 58 L60 58 L60 50" strokeLinejoin="round" />
    </svg>
  );
}

// Without preventDefault on both events the web view would open a dropped
// file in place of the app.
function allowDrop(event: DragEvent) {
  event.preventDefault();
}

interface DropZoneProps {
  accept: string;
  multiple: boolean;
  hasFile: boolean;
  disabled: boolean;
  onFiles: (files: File[], via: "picker" | "drop") => void;
  children: ReactNode;
}

function DropZone({ accept, multiple, hasFile, disabled, onFiles, children }: DropZoneProps) {
  const input = useRef<HTMLInputElement>(null);
  const [over, setOver] = useState(false);
  return (
    <div
      className={`imp-drop${hasFile ? " has-file" : ""}${over ? " is-over" : ""}`}
      role="button"
      tabIndex={disabled ? -1 : 0}
      aria-disabled={disabled}
      onClick={() => {
        if (!disabled) input.current?.click();
      }}
      onKeyDown={(event) => {
        if (!disabled && (event.key === "Enter" || event.key === " ")) {
          event.preventDefault();
          input.current?.click();
        }
      }}
      onDragOver={(event) => {
        allowDrop(event);
        if (!disabled) setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={(event) => {
        allowDrop(event);
        setOver(false);
        if (disabled) return;
        const files = Array.from(event.dataTransfer.files);
        if (files.length > 0) onFiles(files, "drop");
      }}
    >
      <UploadIcon />
      {children}
      <input
        ref={input}
        type="file"
        accept={accept}
        multiple={multiple}
        hidden
        disabled={disabled}
        onClick={(event) => event.stopPropagation()}
        onChange={(event) => {
          const files = Array.from(event.target.files ?? []);
          // Cleared so that choosing the same file again still reports a change.
          event.target.value = "";
          if (files.length > 0) onFiles(files, "picker");
        }}
      />
    </div>
  );
}

export function ImportDialog({ onClose, onDone }: ImportDialogProps) {
  const [mode, setMode] = useState<ImportMode>("pdf");
  const [pdfFile, setPdfFile] = useState<File | null>(null);
  const [pdfPages, setPdfPages] = useState<number | undefined>(undefined);
  const [images, setImages] = useState<File[]>([]);
  const [pageCount, setPageCount] = useState(1);
  const [title, setTitle] = useState("新笔记");
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<ImportProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const currentPdf = useRef<File | null>(null);
  const abort = useRef<AbortController | null>(null);
  const [cancellable, setCancellable] = useState(false);
  // The bar only moves forward, whatever the stages report.
  const [percent, setPercent] = useState(0);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // A file dropped anywhere while the dialog is open, outside its drop zones,
  // must not replace the app with that file.
  useEffect(() => {
    const stop = (event: Event) => event.preventDefault();
    window.addEventListener("dragover", stop);
    window.addEventListener("drop", stop);
    return () => {
      window.removeEventListener("dragover", stop);
      window.removeEventListener("drop", stop);
    };
  }, []);

  const close = useCallback(() => {
    if (!busy) onClose();
  }, [busy, onClose]);

  const choosePdf = (files: File[]) => {
    const file = files[0];
    setError(null);
    setPdfFile(file);
    setPdfPages(undefined);
    currentPdf.current = file;
    pdfPageCount(file).then(
      (count) => {
        if (mounted.current && currentPdf.current === file) setPdfPages(count);
      },
      (failure: unknown) => {
        console.error(failure);
        if (!mounted.current || currentPdf.current !== file) return;
        currentPdf.current = null;
        setPdfFile(null);
        setError("这个 PDF 打不开，可能已损坏或设有密码");
      },
    );
  };

  const removePdf = () => {
    currentPdf.current = null;
    setPdfFile(null);
    setPdfPages(undefined);
  };

  const chooseImages = (files: File[], via: "picker" | "drop") => {
    // The picker already filters by type; a drop may carry anything.
    const kept = via === "drop" ? files.filter((f) => f.type.startsWith("image/")) : files;
    if (kept.length > 0) setImages(kept);
  };

  const startable = canStart({ mode, busy, hasPdf: pdfFile !== null, imageCount: images.length, pageCount });

  const start = async () => {
    if (!startable) return;
    setBusy(true);
    setError(null);
    setProgress(null);
    setPercent(0);
    const controller = new AbortController();
    abort.current = controller;
    setCancellable(mode !== "blank");
    const report = (p: ImportProgress) => {
      if (!mounted.current || controller.signal.aborted) return;
      setProgress({ ...p });
      const now = p.fraction !== undefined ? Math.round(p.fraction * 100) : progressPercent(p.current, p.total);
      setPercent((before) => Math.max(before, now));
    };
    try {
      let bookId: string;
      if (mode === "pdf") bookId = await importAsNewBook([pdfFile!], report, controller.signal);
      else if (mode === "image") bookId = await importAsNewBook(images, report, controller.signal);
      else bookId = await createNotebook(pageCount, notebookTitleFromField(title));
      // Stored: there is nothing left to cancel.
      setCancellable(false);
      onDone(bookId);
    } catch (failure) {
      if (!mounted.current) return;
      // A cancelled import leaves the dialog as it was before the start, the choice kept.
      if (!controller.signal.aborted) {
        console.error(failure);
        setError(messageOf(failure, "导入失败，请重试"));
      }
      setBusy(false);
      setProgress(null);
    } finally {
      abort.current = null;
    }
  };

  return (
    <Dialog className="dialog imp dialog-rise" scrimClassName="imp-scrim" busy={busy} onClose={close} onDragOver={allowDrop} onDrop={allowDrop}>
        <header className="dialog-head imp-head">
          <div>
            <DialogTitle className="dialog-title imp-title">导入资料</DialogTitle>
            <p className="imp-sub">导入后仍可增删页面、随时批注</p>
          </div>
          <button type="button" className="icon-btn imp-close" aria-label="关闭" disabled={busy} onClick={close}>
            ✕
          </button>
        </header>

        <div className="imp-tabs" role="tablist">
          {tabs.map((tab) => (
            <button
              key={tab.mode}
              type="button"
              role="tab"
              aria-selected={mode === tab.mode}
              className={`imp-tab${mode === tab.mode ? " is-on" : ""}`}
              disabled={busy}
              onClick={() => {
                if (!busy) setMode(tab.mode);
              }}
            >
              {tab.label}
            </button>
          ))}
        </div>

        <div className="imp-body">
          {mode === "pdf" && (
            <>
              <DropZone accept="application/pdf,.pdf" multiple={false} hasFile={pdfFile !== null} disabled={busy} onFiles={choosePdf}>
                <div className="imp-drop-title">把 PDF 拖到这里</div>
                <div className="imp-drop-hint">或点击选择文件 · 单本最大 200 MB</div>
              </DropZone>
              {pdfFile && (
                <div className="imp-file">
                  <span className="imp-badge">PDF</span>
                  <div className="imp-file-text">
                    <div className="imp-file-name">{pdfFile.name}</div>
                    <div className="imp-file-meta">{pdfFileMeta(pdfFile.size, pdfPages)}</div>
                  </div>
                  <button type="button" className="btn-ghost imp-remove" disabled={busy} onClick={removePdf}>
                    移除
                  </button>
                </div>
              )}
            </>
          )}

          {mode === "image" && (
            <>
              <DropZone accept="image/*" multiple hasFile={images.length > 0} disabled={busy} onFiles={chooseImages}>
                <div className="imp-drop-title">选择图片，一张就是一页</div>
                <div className="imp-drop-hint">可以一次选多张，按选择顺序排列</div>
              </DropZone>
              {images.length > 0 && (
                <div className="imp-file">
                  <span className="imp-badge">IMG</span>
                  <div className="imp-file-text">
                    <div className="imp-file-name">{imageChoiceTitle(images.length)}</div>
                    <div className="imp-file-meta">{imageChoiceNames(images.map((f) => f.name))}</div>
                  </div>
                  <button type="button" className="btn-ghost imp-remove" disabled={busy} onClick={() => setImages([])}>
                    移除
                  </button>
                </div>
              )}
            </>
          )}

          {mode === "blank" && (
            <div className="imp-blank">
              <label className="imp-field">
                <span className="imp-label">笔记本名称</span>
                <input
                  className="imp-input"
                  type="text"
                  placeholder="新笔记"
                  value={title}
                  disabled={busy}
                  onChange={(event) => setTitle(event.target.value)}
                />
              </label>
              <div className="imp-field">
                <span className="imp-label">页数</span>
                <div className="imp-counts">
                  {presetCounts.map((n) => (
                    <button
                      key={n}
                      type="button"
                      className={`imp-count${pageCount === n ? " is-on" : ""}`}
                      disabled={busy}
                      onClick={() => setPageCount(n)}
                    >
                      {n}
                    </button>
                  ))}
                  <input
                    className="imp-input imp-count-input"
                    type="number"
                    min={1}
                    max={200}
                    aria-label="页数"
                    value={pageCount}
                    disabled={busy}
                    onChange={(event) => setPageCount(pageCountFromField(event.target.value))}
                  />
                </div>
              </div>
              <p className="imp-hint">页面按 A4 比例、横线底纹生成，可直接在上面手写。</p>
            </div>
          )}

          <p className="imp-notice">资料只存在这台设备上。重要内容记得定期导出备份。</p>
          {error && (
            <p className="imp-error" role="alert">
              {error}
            </p>
          )}
          {busy && progress && (
            <div className="imp-progress">
              <div className="imp-bar">
                <div className="imp-bar-fill" style={{ width: `${percent}%` }} />
              </div>
              <div className="imp-progress-text">{progressLabel(progress.stage, progress.current, progress.total)}</div>
            </div>
          )}
        </div>

        <footer className="imp-foot">
          <button
            type="button"
            className="btn-ghost imp-cancel"
            // A notebook is made at once; a PDF or pictures can be stopped while they are read.
            disabled={busy && !cancellable}
            onClick={() => (busy ? abort.current?.abort() : close())}
          >
            取消
          </button>
          <button type="button" className="btn-primary imp-start" disabled={!startable} onClick={start}>
            {busy ? "正在导入…" : "开始导入"}
          </button>
        </footer>
    </Dialog>
  );
}
