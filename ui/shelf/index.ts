import { createElement } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import "./theme.css";

export { App } from "./App";
export { followSystemTheme } from "./theme";

export function mountApp(element: HTMLElement): void {
  createRoot(element).render(createElement(App));
}
