import "./render";
import { mountApp } from "./shelf";

mountApp(document.getElementById("root")!);
