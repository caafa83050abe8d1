import { BackupDialog } from "./backup";
import { installCloseHook } from "./host";
import { ImportDialog, followOpenedFiles } from "./import";
import { PenTestDialog } from "./ink";
import { SyncDialog } from "./nas";
import { ReaderScreen } from "./reader";
import { prefetchPdfjs, releaseDeletedPdfDocuments } from "./render";
import { mountApp } from "./shelf";
import { UpdateDialog, quietUpdateCheck, reportShelfShown } from "./update";

// pdf.js is a chunk of its own; fetch it once the shelf is up and the page is
// idle, so that opening a PDF book does not wait for it.
function whenIdle(run: () => void): void {
  if (typeof requestIdleCallback === "function") requestIdleCallback(run, { timeout: 2000 });
  else setTimeout(run, 200);
}

installCloseHook();
mountApp(document.getElementById("root")!, {
  renderReader: (props) => <ReaderScreen {...props} />,
  followOpenedFiles,
  shelf: {
    dialogs: { ImportDialog, PenTestDialog, BackupDialog, UpdateDialog, SyncDialog },
    quietUpdateCheck,
    onShown: () => {
      void reportShelfShown();
      whenIdle(prefetchPdfjs);
    },
    // The documents of a deleted book's PDFs need not stay open.
    onBookDeleted: () => void releaseDeletedPdfDocuments(),
  },
});
