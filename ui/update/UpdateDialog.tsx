import { useCallback, useEffect, useRef, useState } from "react";
import {
  applyWebUpdate,
  checkForUpdate,
  getUpdateState,
  hasHostBridge,
  installShellUpdate,
  onUpdateProgress,
  resetWebUpdate,
  settlePendingWork,
} from "../host";
import {
  NO_BRIDGE_TEXT,
  RESET_DONE_TEXT,
  RESET_RELOAD_MS,
  SHELL_DONE_TEXT,
  WEB_RELOAD_MS,
  derive,
  errorText,
  progressText,
  shellCardText,
  versionLine,
  webCardText,
  webCardTitle,
  webDoneText,
  writeSkippedWebCode,
} from "./logic";
import type { ApplyResult, CheckResult, UpdateProgress, UpdateStateView } from "./types";
import { Dialog, DialogTitle } from "../common";
import "./update.css";

export interface UpdateDialogProps {
  onClose: () => void;
  /** Reloads the page after an update or a rollback; tests replace it. */
  reload?: () => void;
}

type Busy = "web" | "shell" | null;

export function UpdateDialog({ onClose, reload = () => location.reload() }: UpdateDialogProps) {
  const [checking, setChecking] = useState(true);
  const [result, setResult] = useState<CheckResult | null>(null);
  const [state, setState] = useState<UpdateStateView | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const [progress, setProgress] = useState<UpdateProgress | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Answers that arrive after the dialog closed are dropped.
  const open = useRef(true);
  const reloadRef = useRef(reload);
  reloadRef.current = reload;
  // The reload still comes when the dialog is closed in the meantime: the
  // page must load the set of files the host now serves.
  const reloadLater = (ms: number) => {
    // A reload drops what the page holds: ink still waiting to be stored gets its try first, as at closing.
    setTimeout(() => void settlePendingWork().finally(() => reloadRef.current()), ms);
  };

  const fail = useCallback((failure: unknown) => {
    console.error(failure);
    if (open.current) setError(errorText(failure));
  }, []);

  const check = useCallback(() => {
    setChecking(true);
    setError(null);
    setDone(null);
    if (!hasHostBridge()) {
      setChecking(false);
      setError(NO_BRIDGE_TEXT);
      return;
    }
    checkForUpdate<CheckResult>().then(
      (checked) => {
        if (!open.current) return;
        setResult(checked);
        setChecking(false);
      },
      (failure) => {
        fail(failure);
        if (open.current) setChecking(false);
      },
    );
  }, [fail]);

  useEffect(() => {
    open.current = true;
    if (hasHostBridge()) {
      getUpdateState<UpdateStateView>().then(
        (view) => open.current && setState(view),
        () => undefined,
      );
    }
    check();
    let unsubscribe: (() => void) | null = null;
    let closed = false;
    onUpdateProgress((payload) => {
      if (!closed) setProgress(payload as unknown as UpdateProgress);
    }).then(
      (end) => {
        if (closed) end();
        else unsubscribe = end;
      },
      // Without the event the dialog still works; only the progress line stays still.
      (failure) => console.error("update progress not followed", failure),
    );
    return () => {
      closed = true;
      open.current = false;
      unsubscribe?.();
    };
  }, [check]);

  const webUpdate = () => {
    setBusy("web");
    setError(null);
    applyWebUpdate<ApplyResult>().then(
      (applied) => {
        if (!open.current) return;
        setDone(webDoneText(applied));
        setBusy(null);
        setProgress(null);
        reloadLater(WEB_RELOAD_MS);
      },
      (failure) => {
        fail(failure);
        if (!open.current) return;
        setBusy(null);
        setProgress(null);
      },
    );
  };

  const shellUpdate = () => {
    const shell = result?.manifest?.shell;
    if (!shell) return;
    setBusy("shell");
    setError(null);
    // The program ends once the installer starts, without the window's closing: ink still waiting to be stored gets its try first.
    settlePendingWork()
      .then(() => installShellUpdate(shell))
      .then(
        // Busy stays: the process ends shortly.
        () => open.current && setDone(SHELL_DONE_TEXT),
        (failure) => {
          fail(failure);
          if (!open.current) return;
          setBusy(null);
          setProgress(null);
        },
      );
  };

  const rollback = () => {
    resetWebUpdate().then(
      () => {
        if (!open.current) return;
        setDone(RESET_DONE_TEXT);
        reloadLater(RESET_RELOAD_MS);
      },
      fail,
    );
  };

  const skip = () => {
    const code = result?.manifest?.web?.code ?? 0;
    if (code !== 0) writeSkippedWebCode(code);
    onClose();
  };

  const view = derive(result, state, progress);
  const shell = result?.manifest?.shell ?? null;
  const isBusy = busy !== null;

  return (
    <Dialog className="dialog up dialog-rise" scrimClassName="up-scrim" busy={isBusy} onClose={onClose}>
        <header className="up-head">
          <DialogTitle className="dialog-title up-heading">软件更新</DialogTitle>
          <p className="up-sub">{versionLine(view.versions)}</p>
        </header>
        <div className="up-body">
          {checking && (
            <p className="up-hint up-checking">
              <span className="spinner up-spinner" aria-hidden="true" />
              正在检查更新…
            </p>
          )}
          {!checking && view.upToDate && !done && <p className="up-hint">已经是最新版本，不用更新。</p>}
          {!checking && view.webNewer && (
            <section className="up-card up-row">
              <div className="up-info">
                <span className="up-tag">界面</span>
                <h3 className="up-title">{webCardTitle(view.need)}</h3>
                <p className="up-desc">
                  {webCardText(view.need, result?.needBytes ?? 0, view.reused, result?.totalBytes ?? 0)}
                </p>
              </div>
              <button type="button" className="btn-primary up-act" disabled={isBusy} onClick={webUpdate}>
                {busy === "web" ? "更新中…" : "增量更新"}
              </button>
            </section>
          )}
          {!checking && view.shellNewer && shell && (
            <section className="up-card up-row">
              <div className="up-info">
                <span className="up-tag up-tag-shell">本体</span>
                <h3 className="up-title">应用本体可升级到 v{shell.version}</h3>
                <p className="up-desc">{shellCardText(shell)}</p>
              </div>
              <button type="button" className="btn-primary up-act" disabled={isBusy} onClick={shellUpdate}>
                {busy === "shell" ? "下载中…" : "下载并安装"}
              </button>
            </section>
          )}
          {progress && isBusy && (
            <div className="up-progress-block">
              <div
                className="up-progress"
                role="progressbar"
                aria-valuemin={0}
                aria-valuemax={100}
                aria-valuenow={view.percent}
              >
                <div className="up-bar" style={{ width: `${view.percent}%` }} />
              </div>
              <p className="up-progress-text">
                {progressText(progress)} <span className="mono">{view.percent}%</span>
              </p>
            </div>
          )}
          {done && <p className="up-done">{done}</p>}
          {error && <p className="up-error">{error}</p>}
          {!checking && !isBusy && view.webNewer && (
            <button type="button" className="up-skip" onClick={skip}>
              这次先不更新
            </button>
          )}
        </div>
        <footer className="up-foot">
          {view.versions?.patched && !isBusy && (
            <button type="button" className="up-link" onClick={rollback}>
              回滚到内置资源
            </button>
          )}
          <span className="up-spacer" />
          <button type="button" className="btn-ghost up-close" disabled={isBusy} onClick={check}>
            {checking ? "检查中…" : "重新检查"}
          </button>
          <button type="button" className="btn-ghost up-close" disabled={isBusy} onClick={onClose}>
            关闭
          </button>
        </footer>
    </Dialog>
  );
}
