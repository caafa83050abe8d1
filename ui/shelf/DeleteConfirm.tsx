import { useEffect, useState } from "react";
import type { Book } from "../store";

export interface DeleteConfirmProps {
  book: Book;
  onCancel: () => void;
  /** Rejects when the deletion failed; the box then stays open. */
  onConfirm: () => Promise<void>;
}

export function DeleteConfirm({ book, onCancel, onConfirm }: DeleteConfirmProps) {
  const [busy, setBusy] = useState(false);

  // Escape cancels like the other dialogs; not while the deletion runs.
  useEffect(() => {
    if (busy) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onCancel();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [busy, onCancel]);

  const confirm = () => {
    setBusy(true);
    onConfirm().catch(() => setBusy(false));
  };

  return (
    <div
      className="scrim shelf-confirm-scrim"
      onClick={(event) => {
        if (event.target === event.currentTarget && !busy) onCancel();
      }}
    >
      <div className="shelf-confirm dialog-rise" role="alertdialog" aria-modal="true" aria-labelledby="shelf-confirm-title">
        <h3 id="shelf-confirm-title" className="shelf-confirm-title">
          删除《{book.title}》？
        </h3>
        <p className="shelf-confirm-text">书里所有页面和手写标注会一起删掉，无法恢复。</p>
        <div className="shelf-confirm-actions">
          <button type="button" className="btn-ghost" onClick={onCancel} disabled={busy}>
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
