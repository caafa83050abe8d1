// The update dialog's rules and texts that need no DOM.
import { messageOf } from "../common";
import type { CheckResult, UpdateProgress, UpdateStateView, ApplyResult, ShellManifest } from "./types";

export const SKIP_KEY = "pennark.update.skip";

export const NO_BRIDGE_TEXT = "浏览器里没有更新能力，装好的桌面版才有。";

export function formatBytes(n?: number | null): string {
  if (!n) return "0 B";
  if (n < 1024) return `${n} B`;
  if (n < 1048576) {
    const kb = n / 1024;
    return `${n < 10240 ? kb.toFixed(1) : Math.round(kb).toString()} KB`;
  }
  return `${(n / 1048576).toFixed(1)} MB`;
}

export const errorText: (failure: unknown) => string = messageOf;

function storage(): Storage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

/** The web code the user chose to skip; 0 when none or unreadable. */
export function readSkippedWebCode(): number {
  try {
    const text = storage()?.getItem(SKIP_KEY);
    if (text === null || text === undefined || text.trim() === "") return 0;
    const code = Number(text);
    return Number.isFinite(code) ? code : 0;
  } catch {
    return 0;
  }
}

export function writeSkippedWebCode(code: number): void {
  try {
    if (code > 0) storage()?.setItem(SKIP_KEY, String(code));
    else storage()?.removeItem(SKIP_KEY);
  } catch {
    // Preferences fail soft.
  }
}

/** Whether the shelf's update button should carry its dot after a quiet check. */
export function dotFor(result: CheckResult, skipped: number): boolean {
  const code = result.manifest?.web?.code ?? 0;
  return (result.webNewer && code > skipped) || result.shellNewer;
}

export interface Derived {
  versions: UpdateStateView | null;
  need: string[];
  webNewer: boolean;
  shellNewer: boolean;
  reused: number;
  upToDate: boolean;
  percent: number;
}

export function derive(result: CheckResult | null, state: UpdateStateView | null, progress: UpdateProgress | null): Derived {
  const need = result?.need ?? [];
  const webNewer = result?.webNewer === true;
  const shellNewer = result?.shellNewer === true;
  const files = result?.manifest?.web?.files.length ?? 0;
  let percent = 0;
  if (progress && progress.totalBytes > 0) percent = Math.min(100, Math.round((progress.bytes / progress.totalBytes) * 100));
  return {
    versions: result ? result.state : state,
    need,
    webNewer,
    shellNewer,
    reused: Math.max(0, files - need.length),
    upToDate: result !== null && !webNewer && !shellNewer,
    percent,
  };
}

export function versionLine(versions: UpdateStateView | null): string {
  if (!versions) return "正在读取本机版本…";
  const ui = versions.patched ? versions.webVersion : `内置（v${versions.shellVersion}）`;
  return `应用 v${versions.shellVersion} · 界面 ${ui}`;
}

export function webCardTitle(need: string[]): string {
  return `增量更新 · ${need.length > 0 ? `${need.length} 个文件有变化` : "文件都在本地，只需切换版本"}`;
}

export function webCardText(need: string[], needBytes: number, reused: number, totalBytes: number): string {
  const first =
    need.length > 0 ? `需下载 ${formatBytes(needBytes)}，其余 ${reused} 个文件直接复用本地` : "按下按钮直接切到新版本，不需要下载";
  return `${first}（整包 ${formatBytes(totalBytes)}）。不装包、不动书架数据，更新完自动重载。`;
}

export function shellCardText(shell: ShellManifest): string {
  const notes = shell.notes || "包含界面之外的改动（内核、权限、打包）。";
  const size = shell.size > 0 ? ` 安装包 ${formatBytes(shell.size)}。` : "";
  return `${notes}${size}下载完成后会静默安装并自动重启，书架数据保留。`;
}

export function progressText(progress: UpdateProgress): string {
  return progress.phase === "shell" ? "正在下载安装包" : `正在下载 ${progress.current + 1} / ${progress.total}`;
}

export function webDoneText(result: ApplyResult): string {
  if (result.downloaded === 0) return `前端已经是最新的 ${result.version}，不需要下载。`;
  return `前端更新到 ${result.version}：下载 ${result.downloaded} 个文件（${formatBytes(result.bytes)}），复用本地 ${result.reused} 个。正在重新载入…`;
}

export const SHELL_DONE_TEXT = "安装程序已启动，应用即将重启。";
export const RESET_DONE_TEXT = "已回滚到内置资源，正在重新载入…";
export const WEB_RELOAD_MS = 1400;
export const RESET_RELOAD_MS = 900;
