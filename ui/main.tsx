import "./render";
import { ImportDialog } from "./import";
import { PenTestDialog } from "./ink";
import { ReaderScreen } from "./reader";
import { mountApp } from "./shelf";

mountApp(document.getElementById("root")!, {
  renderReader: (props) => <ReaderScreen {...props} />,
  shelf: { dialogs: { ImportDialog, PenTestDialog } },
});
