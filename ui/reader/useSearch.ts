import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { Page } from "../store";
import { modalOpen } from "../common";
import type { AssetLoader } from "./assets";
import type { PageMark } from "./PageTextLayer";
import { closePdfText, preparePdfText } from "../render";
import { BookSearch, EMPTY_SEARCH, bookPageText, type SearchState } from "./search";

export interface SearchView {
  open: boolean;
  state: SearchState;
  focusToken: number;
  show: () => void;
  close: () => void;
  query: (text: string) => void;
  step: (direction: 1 | -1) => void;
  /** The marks of the matches on book page `index`. */
  marksOf: (index: number) => readonly PageMark[];
}

const NO_MARKS: readonly PageMark[] = [];

/**
 * The reader's search: Ctrl+F (or the button) opens the bar; each match
 * shown turns to its page unless that page is on screen already.
 */
export function useSearch(pages: readonly Page[], index: number, visible: readonly number[], loadAsset: AssetLoader, goToPage: (index: number) => void): SearchView {
  const [open, setOpen] = useState(false);
  const [state, setState] = useState<SearchState>(EMPTY_SEARCH);
  const [focusToken, setFocusToken] = useState(0);
  const latest = useRef({ pages, index, visible, goToPage });
  latest.current = { pages, index, visible, goToPage };
  const search = useMemo(
    () =>
      new BookSearch(bookPageText(loadAsset), (next, moved) => {
        setState(next);
        const match = moved ? next.matches[next.current] : undefined;
        if (match && !latest.current.visible.includes(match.page)) latest.current.goToPage(match.page);
      }),
    [loadAsset],
  );
  useEffect(() => () => search.stop(), [search]);
  // The book's PDFs are opened for reading text while it is open, and closed with it.
  const assets = [...new Set(pages.flatMap((page) => (page.kind === "pdf" && page.assetId ? [page.assetId] : [])))].join(" ");
  useEffect(() => {
    if (!assets) return;
    const ids = assets.split(" ");
    let open = true;
    for (const id of ids) {
      loadAsset(id)
        .then((asset) => open && asset && preparePdfText(asset.id, asset.blob))
        .catch(() => {});
    }
    return () => {
      open = false;
      for (const id of ids) closePdfText(id);
    };
  }, [assets, loadAsset]);

  const show = useCallback(() => {
    setOpen(true);
    setFocusToken((n) => n + 1);
    search.warm(latest.current.pages, latest.current.index);
  }, [search]);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || event.altKey || event.key.toLowerCase() !== "f" || modalOpen()) return;
      // The web view's own find bar would search the interface, not the book.
      event.preventDefault();
      show();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [show]);

  const marks = useMemo(() => {
    const byPage = new Map<number, PageMark[]>();
    state.matches.forEach((m, i) => {
      let list = byPage.get(m.page);
      if (!list) byPage.set(m.page, (list = []));
      list.push({ start: m.start, end: m.end, current: i === state.current });
    });
    return byPage;
  }, [state]);

  return {
    open,
    state,
    focusToken,
    show,
    close: () => {
      setOpen(false);
      search.stop();
    },
    query: (text) => search.run(text, latest.current.pages, latest.current.index),
    step: (direction) => search.step(direction),
    marksOf: (i) => marks.get(i) ?? NO_MARKS,
  };
}
