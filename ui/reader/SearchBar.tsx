import { useEffect, useRef, useState } from "react";
import { searchCounter, searchProgress, type SearchState } from "./search";
import { useOverlayEscape } from "./useOverlay";
import "./searchBar.css";

export const SEARCH_TEXT = "搜索";
// Typing on: the search starts once the keys rest this long.
export const SEARCH_DELAY_MS = 250;

export interface SearchBarProps {
  state: SearchState;
  onQuery: (query: string) => void;
  onStep: (direction: 1 | -1) => void;
  onClose: () => void;
  /** Changes when Ctrl+F is pressed again, so the field takes the focus back. */
  focusToken: number;
}

export function SearchBar({ state, onQuery, onStep, onClose, focusToken }: SearchBarProps) {
  const [text, setText] = useState(state.query);
  const input = useRef<HTMLInputElement>(null);
  const latestQuery = useRef(onQuery);
  latestQuery.current = onQuery;
  useOverlayEscape(onClose);

  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, [focusToken]);

  useEffect(() => {
    if (text === state.query) return;
    const timer = setTimeout(() => latestQuery.current(text), SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
    // Only the typed text starts a search; the state's query follows it.
  }, [text]); // eslint-disable-line react-hooks/exhaustive-deps

  const counter = searchCounter(state);
  const progress = searchProgress(state);
  const found = state.matches.length > 0;
  return (
    <div className="rd-search" role="search">
      <input
        ref={input}
        className="rd-search-input"
        type="search"
        aria-label={SEARCH_TEXT}
        placeholder="搜索这本书的文字"
        value={text}
        onChange={(event) => setText(event.target.value)}
        onKeyDown={(event) => {
          if (event.key !== "Enter") return;
          event.preventDefault();
          // Enter before the pause is over searches at once.
          if (text !== state.query) latestQuery.current(text);
          else onStep(event.shiftKey ? -1 : 1);
        }}
      />
      <span className="rd-search-count" aria-live="polite">
        {counter}
      </span>
      <button type="button" className="rd-search-step" aria-label="上一处" title="上一处（Shift+Enter）" disabled={!found} onClick={() => onStep(-1)}>
        ↑
      </button>
      <button type="button" className="rd-search-step" aria-label="下一处" title="下一处（Enter）" disabled={!found} onClick={() => onStep(1)}>
        ↓
      </button>
      <button type="button" className="icon-btn rd-search-close" aria-label="关闭搜索" title="关闭搜索" onClick={onClose}>
        ✕
      </button>
      {progress && (
        <div className="rd-search-progress" role="status">
          {progress}
        </div>
      )}
    </div>
  );
}
