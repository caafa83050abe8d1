import type { ComponentType, ReactNode } from "react";

// How later subsystems plug into the shelf and the root without the shelf
// importing them. Anything left out is simply not offered: its button is not shown.

export interface ImportDialogSlotProps {
  onClose: () => void;
  /** The new book's id; the shelf closes the dialog, reloads and opens the book at its first page. */
  onDone: (bookId: string) => void;
}

export interface SyncDialogSlotProps {
  onClose: () => void;
  /** After every sync that returned a result; the shelf reloads behind the open dialog. */
  onSynced: () => void;
}

export interface BackupDialogSlotProps {
  onClose: () => void;
  /** After a restore; the shelf reloads behind the open dialog. */
  onRestored: () => void;
}

export interface CloseOnlySlotProps {
  onClose: () => void;
}

export interface ShelfDialogs {
  ImportDialog?: ComponentType<ImportDialogSlotProps>;
  SyncDialog?: ComponentType<SyncDialogSlotProps>;
  BackupDialog?: ComponentType<BackupDialogSlotProps>;
  /** Closing it also hides the update dot. */
  UpdateDialog?: ComponentType<CloseOnlySlotProps>;
  PenTestDialog?: ComponentType<CloseOnlySlotProps>;
}

/**
 * The quiet update check: resolves true when the update button should carry
 * its dot. The shelf calls it only inside the native host, 2500 ms after it is
 * shown, ignores failures and drops a result that arrives after it was left.
 */
export type QuietUpdateCheck = () => Promise<boolean>;

export interface ShelfWiring {
  dialogs?: ShelfDialogs;
  quietUpdateCheck?: QuietUpdateCheck;
  /** Called once the first book list is on screen. */
  onShown?: () => void;
  /** Called after the user deleted a book. */
  onBookDeleted?: () => void;
}

export interface ReaderSlotProps {
  bookId: string;
  /** The book's lastPageOrder (0 after an import); the reader clamps it. */
  pageOrder: number;
  onLeave: () => void;
}

/** What became of one file opened from outside the page. */
export interface OpenedOutcomeSlot {
  name: string;
  bookId?: string;
  pageOrder?: number;
  error?: string;
}

/** Follows the files opened from outside (command line, a later start); returns the function that stops. */
export type FollowOpenedFiles = (onOutcomes: (outcomes: OpenedOutcomeSlot[]) => void) => () => void;

export interface AppWiring {
  shelf?: ShelfWiring;
  /** Renders the reader screen; without it a book card opens nothing. */
  renderReader?: (props: ReaderSlotProps) => ReactNode;
  /** The first book of each batch opens in the reader; files that failed are named in a notice. */
  followOpenedFiles?: FollowOpenedFiles;
}
