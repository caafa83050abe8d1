import "./render";
import { installCloseHook } from "./host";
import { ImportDialog } from "./import";
import { PenTestDialog } from "./ink";
import { SyncDialog } from "./nas";
import { ReaderScreen } from "./reader";
import { mountApp } from "./shelf";

installCloseHook();
mountApp(document.getElementById("root")!, {
  renderReader: (props) => <ReaderScreen {...props} />,
  shelf: { dialogs: { ImportDialog, PenTestDialog, SyncDialog } },
});
