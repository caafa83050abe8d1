// The page layer's bottom module: the bridge to the native host, and nothing
// else: its calls, its events and the typed map of its commands.
import { invokeHost, onHostEvent } from "./invoke";

export type { HostBridge } from "./bridge";
export type { DavFetchReply, DavFetchRequest, HostArgs, HostCommandName, HostCommands, HostResult, OpenedFileReply } from "./commands";
export { hasHostBridge, invokeHost, onHostEvent } from "./invoke";
export { installCloseHook, keepOpenUntil, settlePendingWork, whenClosing } from "./closing";
export { hostByteFetch, type HostByteRequest, type HostByteResponse } from "./bytes";

export interface UpdateProgressPayload {
  [key: string]: unknown;
}

export function onUpdateProgress(callback: (payload: UpdateProgressPayload) => void): Promise<() => void> {
  return onHostEvent("update:progress", callback);
}

/**
 * What the host reports once a download of the page has reached the disk or
 * not: `name` is the name the page offered, `path` where the file went, and
 * `error` why it did not (a cancelled save included).
 */
export interface DownloadDonePayload {
  name: string;
  ok: boolean;
  path?: string;
  error?: string;
}

const DOWNLOAD_DONE_EVENT = "download:done";

export function onDownloadDone(callback: (payload: DownloadDonePayload) => void): Promise<() => void> {
  return onHostEvent(DOWNLOAD_DONE_EVENT, callback);
}

function urlArgs(url?: string | null): Record<string, unknown> | undefined {
  return url ? { url } : undefined;
}

export function getUpdateState<T = unknown>(): Promise<T> {
  return invokeHost<T>("update_state");
}

export function checkForUpdate<T = unknown>(url?: string | null): Promise<T> {
  return invokeHost<T>("update_check", urlArgs(url));
}

export function applyWebUpdate<T = unknown>(url?: string | null): Promise<T> {
  return invokeHost<T>("update_apply_web", urlArgs(url));
}

export function installShellUpdate(shell: { url: string; sha256: string }): Promise<null> {
  return invokeHost("update_install_shell", { url: shell.url, sha256: shell.sha256 });
}

export function resetWebUpdate(): Promise<null> {
  return invokeHost("update_reset");
}

export { protectSecret, unprotectSecret, NO_SECRET_PROTECTION } from "./secret";
