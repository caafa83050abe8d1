import { useEffect, useRef, useState } from "react";
import { hasHostBridge, messageOf, unprotectSecret } from "../host";
import { getMeta } from "../store";
import { davClient, type NasConfig } from "./dav";
import { META_LAST_SYNC, runSync } from "./sync";
import { STAGE_COMPARE, didSomething, errorsText, lastSyncText, progressText, summaryText, type SyncResult } from "./syncLogic";
import { loadNasConfig, saveNasConfig } from "./syncSettings";
import { Dialog, DialogTitle } from "../common";
import "./SyncDialog.css";

export interface SyncDialogProps {
  onClose: () => void;
  /** After every sync that returned a result, with or without per-book errors. */
  onSynced: () => void;
}

type Activity = "idle" | "testing" | "syncing";

export function SyncDialog({ onClose, onSynced }: SyncDialogProps) {
  const [address, setAddress] = useState("");
  const [account, setAccount] = useState("");
  const [password, setPassword] = useState("");
  const [insecure, setInsecure] = useState(false);
  const [activity, setActivity] = useState<Activity>("idle");
  const [progress, setProgress] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<SyncResult | null>(null);
  const [lastSync, setLastSync] = useState<number | undefined>(undefined);
  const mounted = useRef(true);
  // The latest field values, for the settings stored when a test ends.
  const fields = useRef<NasConfig>({ baseUrl: "", user: "", password: "", insecure: false });
  fields.current = { baseUrl: address, user: account, password, insecure };
  // A stored password the keyring would not unseal; kept until a new one is typed.
  const keptSealed = useRef<string | undefined>(undefined);

  useEffect(() => {
    mounted.current = true;
    loadNasConfig().then(
      (loaded) => {
        if (!mounted.current || !loaded) return;
        setAddress(loaded.config.baseUrl);
        setAccount(loaded.config.user);
        setPassword(loaded.config.password);
        setInsecure(loaded.config.insecure);
        if (loaded.passwordProblem !== undefined) {
          keptSealed.current = loaded.sealedPassword;
          console.error(loaded.passwordProblem);
          setError(messageOf(loaded.passwordProblem, "读取设置失败"));
        }
      },
      (failure) => console.error(failure),
    );
    getMeta<number>(META_LAST_SYNC).then(
      (at) => {
        if (mounted.current && typeof at === "number") setLastSync(at);
      },
      (failure) => console.error(failure),
    );
    return () => {
      mounted.current = false;
    };
  }, []);

  // The stored password the keyring would not unseal at opening is tried
  // once more when it is needed, rather than running without one.
  const withStoredPassword = async (config: NasConfig): Promise<NasConfig> => {
    const sealed = keptSealed.current;
    if (!sealed || config.password !== "") return config;
    const stored = await unprotectSecret(sealed);
    if (mounted.current && keptSealed.current === sealed) setPassword(stored);
    return { ...config, password: stored };
  };

  const busy = activity !== "idle";
  const canAct = !busy && address.trim() !== "";

  const start = (next: Activity) => {
    setActivity(next);
    setError(null);
    setNote(null);
    setResult(null);
  };

  const testConnection = async () => {
    start("testing");
    try {
      const text = await davClient.ping(await withStoredPassword({ ...fields.current }));
      if (!mounted.current) return;
      setNote(text);
      try {
        await saveNasConfig({ ...fields.current }, keptSealed.current);
      } catch (failure) {
        console.error(failure);
        if (mounted.current) {
          setNote(null);
          setError(messageOf(failure, "保存设置失败"));
        }
      }
    } catch (failure) {
      console.error(failure);
      if (mounted.current) setError(messageOf(failure, "连接失败"));
    } finally {
      if (mounted.current) setActivity("idle");
    }
  };

  const sync = async () => {
    const config = { ...fields.current };
    // Past the comparison a run may remove, receive or change books, even if it stops later.
    let pastCompare = false;
    start("syncing");
    try {
      await saveNasConfig(config, keptSealed.current);
      const done = await runSync(await withStoredPassword(config), (report) => {
        if (report.stage === STAGE_COMPARE) pastCompare = true;
        if (mounted.current) setProgress(progressText(report));
      });
      if (mounted.current) {
        setResult(done);
        // A run that stopped early is not a sync: the last one's time stays.
        if (!done.stopped) setLastSync(done.at);
        const problems = done.stopped ? [done.stopped, ...done.errors] : done.errors;
        if (problems.length > 0) setError(errorsText(problems));
      }
      onSynced();
    } catch (failure) {
      console.error(failure);
      if (mounted.current) setError(messageOf(failure, "同步失败"));
      if (pastCompare) onSynced();
    } finally {
      if (mounted.current) {
        setActivity("idle");
        setProgress(null);
      }
    }
  };

  return (
    <Dialog className="dialog sy dialog-rise" scrimClassName="sy-scrim" busy={busy} onClose={onClose}>
        <div className="sy-body">
          <header className="sy-head">
            <DialogTitle className="dialog-title sy-title">NAS 同步</DialogTitle>
            <p className="sy-sub">局域网里的飞牛 NAS 是主库，电脑和平板各存一份缓存。两端读同一套目录， 在哪边写都能接上。</p>
          </header>

          <div className="sy-main">
            <label className="sy-field">
              <span>服务器地址</span>
              <input
                type="text"
                placeholder="http://192.168.1.10:5005/pennark"
                spellCheck={false}
                autoCapitalize="off"
                autoCorrect="off"
                value={address}
                onChange={(event) => setAddress(event.target.value)}
              />
            </label>
            <div className="sy-row">
              <label className="sy-field">
                <span>账号</span>
                <input
                  type="text"
                  autoCapitalize="off"
                  spellCheck={false}
                  value={account}
                  onChange={(event) => setAccount(event.target.value)}
                />
              </label>
              <label className="sy-field">
                <span>密码</span>
                <input
                  type="password"
                  value={password}
                  onChange={(event) => {
                    keptSealed.current = undefined;
                    setPassword(event.target.value);
                  }}
                />
              </label>
            </div>
            <label className="sy-check">
              <input type="checkbox" checked={insecure} onChange={(event) => setInsecure(event.target.checked)} />
              <span>允许自签证书（内网 NAS 通常需要）</span>
            </label>

            {!hasHostBridge() && (
              <p className="sy-warn">当前是浏览器调试模式，WebDAV 会被跨域策略拦住。请用桌面端运行。</p>
            )}

            <div className="sy-actions">
              <button type="button" className="btn-ghost" disabled={!canAct} onClick={testConnection}>
                {activity === "testing" ? "测试中…" : "测试连接"}
              </button>
              <button type="button" className="btn-primary" disabled={!canAct} onClick={sync}>
                {activity === "syncing" ? "同步中…" : "立即同步"}
              </button>
            </div>

            {progress !== null && (
              <div className="sy-progress" role="status">
                <span className="spinner sy-spinner" aria-hidden="true" />
                <span>{progress}</span>
              </div>
            )}
            {note !== null && <p className="sy-note">{note}</p>}
            {result !== null && (error === null || didSomething(result)) && <p className="sy-done">{summaryText(result)}</p>}
            {error !== null && (
              <p className="sy-error" role="alert">
                {error}
              </p>
            )}

            <p className="sy-hint">一本书只能带一个 PDF 源。往已有的书里追加新的 PDF 之前，需要先合并成一个文件， 否则平板端会读错页。</p>
          </div>

          <footer className="sy-foot">
            <span className="sy-last">{lastSyncText(lastSync)}</span>
            <button type="button" className="btn-ghost sy-close" disabled={busy} onClick={onClose}>
              关闭
            </button>
          </footer>
        </div>
    </Dialog>
  );
}
