import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import type { OutlineEntry } from "../render";
import type { BookContents } from "./navigation";
import { useOverlayEscape } from "./useOverlay";
import "./contents.css";

export const CONTENTS_TEXT = "目录";

export interface ContentsPanelProps {
  contents: readonly BookContents[];
  onGo: (assetId: string, entry: OutlineEntry) => void;
  onClose: () => void;
}

function Entry({ assetId, entry, onGo }: { assetId: string; entry: OutlineEntry; onGo: ContentsPanelProps["onGo"] }) {
  const [open, setOpen] = useState(entry.open);
  const hasItems = entry.items.length > 0;
  return (
    <li className="toc-entry" role="treeitem" aria-expanded={hasItems ? open : undefined} aria-selected={false}>
      <div className="toc-row">
        {hasItems ? (
          <button
            type="button"
            className="toc-toggle"
            aria-label={open ? "收起" : "展开"}
            onClick={() => setOpen(!open)}
          >
            <span aria-hidden="true">{open ? "▾" : "▸"}</span>
          </button>
        ) : (
          <span className="toc-toggle" aria-hidden="true" />
        )}
        <button type="button" className="toc-title" disabled={entry.target.kind === "none"} onClick={() => onGo(assetId, entry)}>
          {entry.title}
        </button>
      </div>
      {hasItems && open && (
        <ul role="group">
          {entry.items.map((item, i) => (
            <Entry key={i} assetId={assetId} entry={item} onGo={onGo} />
          ))}
        </ul>
      )}
    </li>
  );
}

/** The row's button that takes the focus: its title, or its toggle when the title leads nowhere. */
function rowButton(row: Element): HTMLButtonElement | null {
  return row.querySelector<HTMLButtonElement>(".toc-title:not(:disabled)") ?? row.querySelector<HTMLButtonElement>("button.toc-toggle");
}

/**
 * The tree's arrow keys: up and down move between the rows shown, right opens
 * an entry or goes to its first child, left closes it or goes to its parent.
 */
function onTreeKey(event: KeyboardEvent<HTMLElement>): void {
  if (event.ctrlKey || event.metaKey || event.altKey) return;
  const row = (event.target as Element).closest(".toc-row");
  if (!row) return;
  const entry = row.parentElement!;
  const expanded = entry.getAttribute("aria-expanded");
  const toggle = row.querySelector<HTMLButtonElement>("button.toc-toggle");
  const rows = [...event.currentTarget.querySelectorAll(".toc-row")].filter((r) => rowButton(r));
  const at = rows.indexOf(row);
  let to: Element | null | undefined;
  switch (event.key) {
    case "ArrowDown":
      to = rows[at + 1];
      break;
    case "ArrowUp":
      to = rows[at - 1];
      break;
    case "Home":
      to = rows[0];
      break;
    case "End":
      to = rows[rows.length - 1];
      break;
    case "ArrowRight":
      if (expanded === "false") toggle?.click();
      else if (expanded === "true") to = entry.querySelector(":scope > ul .toc-row");
      break;
    case "ArrowLeft":
      if (expanded === "true") toggle?.click();
      else to = entry.parentElement?.closest(".toc-entry")?.querySelector(":scope > .toc-row");
      break;
    default:
      return;
  }
  // The arrows never scroll the panel: the focus moves, and the panel follows it.
  event.preventDefault();
  if (to) rowButton(to)?.focus();
}

/** The outline of the book's PDFs, beside the pages; Escape or ✕ closes it. */
export function ContentsPanel({ contents, onGo, onClose }: ContentsPanelProps) {
  const panel = useRef<HTMLElement>(null);
  useOverlayEscape(onClose);
  useEffect(() => {
    panel.current?.querySelector<HTMLButtonElement>(".toc-title:not(:disabled)")?.focus();
  }, []);
  const several = contents.length > 1;
  return (
    <nav className="toc" aria-label={CONTENTS_TEXT} ref={panel}>
      <div className="toc-head">
        <span className="toc-heading">{CONTENTS_TEXT}</span>
        <button type="button" className="icon-btn toc-close" aria-label="关闭目录" title="关闭目录" onClick={onClose}>
          ✕
        </button>
      </div>
      <div className="toc-body">
        {contents.map((book) => (
          <section key={book.assetId}>
            {several && <div className="toc-file">{book.name}</div>}
            <ul role="tree" aria-label={several ? book.name : CONTENTS_TEXT} onKeyDown={onTreeKey}>
              {book.entries.map((entry, i) => (
                <Entry key={i} assetId={book.assetId} entry={entry} onGo={onGo} />
              ))}
            </ul>
          </section>
        ))}
      </div>
    </nav>
  );
}
