// The app root and the shelf.
//
// Wiring for later subsystems (all optional; what is left out is not shown):
//   mountApp(root, {
//     renderReader: ({ bookId, pageOrder, onLeave }) => <Reader … />,   // the reader screen
//     shelf: {
//       dialogs: {
//         ImportDialog,   // { onClose, onDone(bookId) }: shows "＋ 导入" and "导入第一本"
//         SyncDialog,     // { onClose, onSynced }: shows the "NAS 同步" button
//         BackupDialog,   // { onClose, onRestored }: shows the "备份与还原" button
//         UpdateDialog,   // { onClose }: shows the "软件更新" button; closing hides the dot
//         PenTestDialog,  // { onClose }: shows the footer link "手写笔检测"
//       },
//       quietUpdateCheck, // () => Promise<boolean>: true lights the update dot; called only
//                         // inside the native host, 2500 ms after the shelf is shown
//       onShown,          // () => void: once the first book list is on screen
//       onBookDeleted,    // () => void: after the user deleted a book
//     },
//   });
// The shelf reloads its list after onDone, onSynced and onRestored; leaving the
// reader builds the shelf anew.
import { createElement } from "react";
import { listBooks, requestPersistentStorage, settleInterruptedRestore } from "../store";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import type { AppWiring } from "./wiring";
import "./theme.css";

export { App, type AppProps, type Screen } from "./App";
export { BookCard, type BookCardProps } from "./BookCard";
export { Shelf, QUIET_UPDATE_DELAY_MS, type ShelfProps } from "./Shelf";
export { LONG_PRESS_MS } from "./shelfLogic";
export { bookMetaText, filterBooks, progressOf } from "./shelfLogic";
export { followSystemTheme, type ThemeName } from "./theme";
export type {
  AppWiring,
  BackupDialogSlotProps,
  CloseOnlySlotProps,
  ImportDialogSlotProps,
  QuietUpdateCheck,
  ReaderSlotProps,
  ShelfDialogs,
  ShelfWiring,
  SyncDialogSlotProps,
} from "./wiring";

export function mountApp(element: HTMLElement, wiring?: AppWiring): void {
  void requestPersistentStorage();
  // The database opens and the list is read while the first frame is laid out,
  // once a restore that the last run left midway is finished or rolled back.
  const firstListing = settleInterruptedRestore()
    .catch((failure: unknown) => console.error("interrupted restore not settled", failure))
    .then(() => listBooks());
  firstListing.catch(() => {});
  createRoot(element).render(createElement(App, { wiring, firstListing }));
}
