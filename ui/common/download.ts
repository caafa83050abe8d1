import { useCallback, useEffect, useRef } from "react";
import { onDownloadDone, type DownloadDonePayload } from "../host";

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
