import { useCallback, useEffect, useRef } from "react";
import { bridgeObject, type InvokeFn } from "./bridge";

export type { HostBridge } from "./bridge";
export { installCloseHook, keepOpenUntil, settlePendingWork, whenClosing } from "./closing";

export function hasHostBridge(): boolean {
  return bridgeObject() !== undefined;
}

let callFn: Promise<InvokeFn> | null = null;

export function invokeHost<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  if (!callFn) {
    callFn = import("./core").then((m) => m.invoke);
    // A failed load is not kept, so a later call tries again.
    callFn.catch(() => {
      callFn = null;
    });
  }
  return callFn.then((call) => call(name, args ?? {})) as Promise<T>;
}

export interface UpdateProgressPayload {
  [key: string]: unknown;
}

/**
 * Follows the host's event `name` until the returned function is called; outside
 * the native host there are no events and it does nothing.
 */
export async function onHostEvent<T>(name: string, callback: (payload: T) => void): Promise<() => void> {
  if (!hasHostBridge()) return () => {};
  const { listen } = await import("./event");
  return listen(name, (payload) => callback(payload as T));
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

/**
 * Follows the host's save reports for a dialog's own downloads: `offer(name)`
 * just before a file is handed over, and the latest `onReport` gets the reports
 * for the name last offered. Inside the native host a save can still fail or be
 * cancelled after the file itself was made.
 */
export function useDownloadReport(onReport: (report: DownloadDonePayload) => void): (name: string) => void {
  const offered = useRef<string | null>(null);
  const latest = useRef(onReport);
  latest.current = onReport;

  useEffect(() => {
    let stop: (() => void) | undefined;
    let gone = false;
    onDownloadDone((report) => {
      if (!gone && report.name === offered.current) latest.current(report);
    }).then(
      (unlisten) => (gone ? unlisten() : (stop = unlisten)),
      () => {},
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, []);

  return useCallback((name: string) => {
    offered.current = name;
  }, []);
}

// How long the object URL of a download stays valid; the web view has taken
// the bytes by then.
const DOWNLOAD_URL_LIFETIME_MS = 5000;

/** Offers bytes to the web view as a download under `name` (a backup, an exported PDF…). */
export function downloadFile(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  link.rel = "noopener";
  link.style.display = "none";
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), DOWNLOAD_URL_LIFETIME_MS);
}

/** The host could not put `what` on the disk (or the save was cancelled). */
export function notSavedText(what: string, error: string | undefined): string {
  return error ? `${what}没有保存：${error}` : `${what}没有保存`;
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
  return invokeHost<null>("update_install_shell", { url: shell.url, sha256: shell.sha256 });
}

export function resetWebUpdate(): Promise<null> {
  return invokeHost<null>("update_reset");
}

// The text shown for a caught failure: an error's message, any other value as
// text, and a fallback (a dialog's own, else "未知错误") when there is nothing to show.
export function messageOf(failure: unknown, fallback = "未知错误"): string {
  if (failure instanceof Error) return failure.message || fallback;
  if (failure === undefined || failure === null || failure === "") return fallback;
  if (typeof failure === "object" && typeof (failure as { message?: unknown }).message === "string") {
    return (failure as { message: string }).message || fallback;
  }
  return String(failure);
}
export { protectSecret, unprotectSecret, NO_SECRET_PROTECTION } from "./secret";
