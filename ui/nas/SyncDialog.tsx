import { useEffect, useRef, useState } from "react";
import { hasHostBridge, unprotectSecret } from "../host";
import { getMeta } from "../store";
import { DavError, davClient, type NasConfig } from "./dav";
import { FolderMissingError, META_LAST_SYNC, runSync } from "./sync";
import { FOLDER_MISSING, STAGE_COMPARE, didSomething, lastSyncText, progressText, summaryText, type SyncResult } from "./syncLogic";
import { loadNasConfig, saveNasConfig, useWithoutStoring } from "./syncSettings";
import { Dialog, DialogTitle, messageOf } from "../common";
import "./SyncDialog.css";

export interface SyncDialogProps {
  onClose: () => void;
  /** After every sync that returned a result, with or without per-book errors. */
  onSynced: () => void;
}

type Activity = "idle" | "testing" | "storing" | "syncing" | "creating";

/** What the dialog offers after a failure that the user can act on here. */
type Offer = "create-folder" | "sync-unstored" | null;

// While the keyring's own prompt is open the dialog waits for it; it can still be closed.
const STORING = "等系统钥匙串保存密码…";
export const PASSWORD_NOT_STORED = "密码没有存进系统钥匙串。可以不保存密码先同步：密码只留在内存里，关掉墨舟就忘掉。";
export const FOLDER_CREATED = "文件夹建好了，可以同步了";

export function SyncDialog({ onClose, onSynced }: SyncDialogProps) {
  const [address, setAddress] = useState("");
  const [account, setAccount] = useState("");
  const [password, setPassword] = useState("");
  const [insecure, setInsecure] = useState(false);
  const [activity, setActivity] = useState<Activity>("idle");
  const [progress, setProgress] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [errors, setErrors] = useState<string[]>([]);
  const setError = (text: string | null) => setErrors(text === null ? [] : [text]);
  const error = errors.length > 0 ? errors : null;
  const [offer, setOffer] = useState<Offer>(null);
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
  // Waiting on the keyring's prompt holds nothing of the library: closing is fine.
  const closeLocked = busy && activity !== "storing";

  const start = (next: Activity) => {
    setActivity(next);
    setError(null);
    setOffer(null);
    setNote(null);
    setResult(null);
  };

  // A 404 at the configured address: the folder is not there yet.
  const folderMissing = (failure: unknown) =>
    failure instanceof FolderMissingError || (failure instanceof DavError && failure.status === 404);

  const createFolder = async () => {
    const config = await withStoredPassword({ ...fields.current });
    start("creating");
    try {
      await davClient.mkcol(config, "");
      if (mounted.current) setNote(FOLDER_CREATED);
    } catch (failure) {
      console.error(failure);
      if (mounted.current) setError(messageOf(failure, "创建文件夹失败"));
    } finally {
      if (mounted.current) setActivity("idle");
    }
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
      if (!mounted.current) return;
      if (folderMissing(failure)) {
        setError(FOLDER_MISSING);
        setOffer("create-folder");
      } else {
        setError(messageOf(failure, "连接失败"));
      }
    } finally {
      if (mounted.current) setActivity("idle");
    }
  };

  const sync = async (storePassword = true) => {
    const config = { ...fields.current };
    // Past the comparison a run may remove, receive or change books, even if it stops later.
    let pastCompare = false;
    start("storing");
    setProgress(STORING);
    try {
      if (storePassword) await saveNasConfig(config, keptSealed.current);
      else await useWithoutStoring(config);
    } catch (failure) {
      console.error(failure);
      if (mounted.current) {
        setActivity("idle");
        setProgress(null);
        setErrors([PASSWORD_NOT_STORED, messageOf(failure, "保存设置失败")]);
        setOffer("sync-unstored");
      }
      return;
    }
    if (!mounted.current) return;
    setActivity("syncing");
    setProgress(null);
    try {
      const done = await runSync(await withStoredPassword(config), (report) => {
        if (report.stage === STAGE_COMPARE) pastCompare = true;
        if (mounted.current) setProgress(progressText(report));
      });
      if (mounted.current) {
        setResult(done);
        // A run that stopped early is not a sync: the last one's time stays.
        if (!done.stopped) setLastSync(done.at);
        setErrors(done.stopped ? [done.stopped, ...done.errors] : done.errors);
      }
      onSynced();
    } catch (failure) {
      console.error(failure);
      if (mounted.current) {
        if (folderMissing(failure)) {
          setError(FOLDER_MISSING);
          setOffer("create-folder");
        } else {
          setError(messageOf(failure, "同步失败"));
        }
      }
      if (pastCompare) onSynced();
    } finally {
      if (mounted.current) {
        setActivity("idle");
        setProgress(null);
      }
    }
  };

  return (
    <Dialog className="dialog sy dialog-rise" scrimClassName="sy-scrim" busy={closeLocked} onClose={onClose}>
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
              <button type="button" className="btn-primary" disabled={!canAct} onClick={() => void sync()}>
                {activity === "syncing" || activity === "storing" ? "同步中…" : "立即同步"}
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
              <ul className="sy-error" role="alert">
                {error.map((text, k) => (
                  <li key={k}>{text}</li>
                ))}
              </ul>
            )}
            {offer === "create-folder" && (
              <button type="button" className="btn-ghost sy-offer" disabled={busy} onClick={() => void createFolder()}>
                {activity === "creating" ? "创建中…" : "在 NAS 上创建这个文件夹"}
              </button>
            )}
            {offer === "sync-unstored" && (
              <button type="button" className="btn-ghost sy-offer" disabled={busy} onClick={() => void sync(false)}>
                不保存密码，直接同步
              </button>
            )}

            <p className="sy-hint">一本书只能带一个 PDF 源。往已有的书里追加新的 PDF 之前，需要先合并成一个文件， 否则平板端会读错页。</p>
          </div>

          <footer className="sy-foot">
            <span className="sy-last">{lastSyncText(lastSync)}</span>
            <button type="button" className="btn-ghost sy-close" disabled={closeLocked} onClick={onClose}>
              关闭
            </button>
          </footer>
        </div>
    </Dialog>
  );
}
