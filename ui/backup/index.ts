// The archive code (./archive, with its zip library) is not re-exported here:
// the dialog loads it on first use, so it stays out of the start-up script.
export type { BackupProgress, RestoreCounts } from "./archive";
export { BackupDialog, type BackupDialogProps } from "./BackupDialog";
