// The archive code (./archive, with its zip library) loads on first use, so it
// stays out of the start-up script; these keep the package's names.
import type { BackupProgress, ExportedArchive, RestoreCounts } from "./archive";

export type { BackupProgress, ExportedArchive, RestoreCounts } from "./archive";
export { BackupDialog, type BackupDialogProps } from "./BackupDialog";
export { backupFileName } from "./names";
// downloadFile(blob, name): offers bytes to the web view as a download (backups, exported PDFs).
export { downloadFile } from "../common";

/** The whole library as a backup archive. */
export async function exportArchive(onProgress?: BackupProgress): Promise<ExportedArchive> {
  return (await import("./archive")).exportArchive(onProgress);
}

/** Merges a backup archive into the library. */
export async function restoreArchive(file: Blob, onProgress?: BackupProgress): Promise<RestoreCounts> {
  return (await import("./archive")).restoreArchive(file, onProgress);
}
