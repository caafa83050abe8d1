export type ThemeName = "light" | "dark";

const DARK_QUERY = "(prefers-color-scheme: dark)";

// Keeps the document's data-theme in step with the system preference for as
// long as the page runs; returns the function that stops following it.
export function followSystemTheme(root: HTMLElement = document.documentElement): () => void {
  const query = window.matchMedia(DARK_QUERY);
  const apply = () => {
    root.dataset.theme = query.matches ? "dark" : "light";
  };
  apply();
  query.addEventListener("change", apply);
  return () => query.removeEventListener("change", apply);
}
