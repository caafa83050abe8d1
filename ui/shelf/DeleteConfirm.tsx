import { useRef, useState, type MouseEvent } from "react";
import type { Book } from "../store";
import { useEscape } from "./useEscape";
import "./dialog.css";

export interface DeleteConfirmProps {
  book: Book;
  onCancel: () => void;
  /** Rejects when the deletion failed; the box then stays open. */
  onConfirm: () => Promise<void>;
}

export function DeleteConfirm({ book, onCancel, onConfirm }: DeleteConfirmProps) {
  const [busy, setBusy] = useState(false);
  // The box opens under a finger still held on a card, and the tap its lift
  // makes lands on whatever is there now, a button included. Only clicks
  // begun inside the box since it opened, or made by keyboard, count.
  const pressedHere = useRef(false);
  const intended = (event: MouseEvent) => pressedHere.current || event.detail === 0;

  // Escape cancels like the other dialogs; not while the deletion runs.
  useEscape(onCancel, { enabled: !busy });

  const confirm = (event: MouseEvent) => {
    if (!intended(event)) return;
    setBusy(true);
    onConfirm().catch(() => setBusy(false));
  };

  return (
    <div
      className="scrim shelf-confirm-scrim"
      onPointerDown={() => {
        pressedHere.current = true;
      }}
      onClick={(event) => {
        if (event.target === event.currentTarget && !busy && intended(event)) onCancel();
      }}
    >
      <div className="dialog shelf-confirm dialog-rise" role="alertdialog" aria-modal="true" aria-labelledby="shelf-confirm-title">
        <h3 id="shelf-confirm-title" className="shelf-confirm-title">
          删除《{book.title}》？
        </h3>
        <p className="shelf-confirm-text">书里所有页面和手写标注会一起删掉，无法恢复。</p>
        <div className="shelf-confirm-actions">
          <button
            type="button"
            className="btn-ghost"
            onClick={(event) => {
              if (intended(event)) onCancel();
            }}
            disabled={busy}
            autoFocus
          >
            取消
          </button>
          <button type="button" className="shelf-confirm-delete" onClick={confirm} disabled={busy}>
            删除
          </button>
        </div>
      </div>
    </div>
  );
}
