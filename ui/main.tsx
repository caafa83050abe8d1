import "./render";
import { ImportDialog } from "./import";
import { mountApp } from "./shelf";

mountApp(document.getElementById("root")!, { shelf: { dialogs: { ImportDialog } } });
