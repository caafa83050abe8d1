import "./render";
import { ImportDialog } from "./import";
import { PenTestDialog } from "./ink";
import { mountApp } from "./shelf";

mountApp(document.getElementById("root")!, { shelf: { dialogs: { ImportDialog, PenTestDialog } } });
