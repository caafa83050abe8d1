export {
  ARCHIVE_MIME,
  NOT_A_BACKUP,
  backupFileName,
  exportArchive,
  restoreArchive,
  type BackupProgress,
  type RestoreCounts,
} from "./archive";
// downloadFile(blob, name): offers bytes to the web view as a download (backups, exported PDFs).
export { DOWNLOAD_URL_LIFETIME_MS, downloadFile } from "./download";
export { ManifestError, checkManifest, type AssetEntry, type BackupManifest } from "./manifest";
export { BackupDialog, type BackupDialogProps } from "./BackupDialog";
export { EXPORT_FAILED, RESTORE_FAILED, exportDoneText, restoreDoneText } from "./texts";
