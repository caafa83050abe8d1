import "./render";
import { installCloseHook } from "./host";
import { ImportDialog } from "./import";
import { PenTestDialog } from "./ink";
import { ReaderScreen } from "./reader";
import { mountApp } from "./shelf";
import { UpdateDialog, quietUpdateCheck } from "./update";

installCloseHook();
mountApp(document.getElementById("root")!, {
  renderReader: (props) => <ReaderScreen {...props} />,
  shelf: { dialogs: { ImportDialog, PenTestDialog, UpdateDialog }, quietUpdateCheck },
});
