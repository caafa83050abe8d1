import { useRef, useState, type MouseEvent } from "react";
import type { Book } from "../store";
import { Dialog, DialogTitle } from "../common";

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

  const confirm = (event: MouseEvent) => {
    if (!intended(event)) return;
    setBusy(true);
    onConfirm().catch(() => setBusy(false));
  };

  return (
    <Dialog
      className="dialog shelf-confirm dialog-rise"
      scrimClassName="shelf-confirm-scrim"
      role="alertdialog"
      busy={busy}
      onClose={onCancel}
      onPointerDown={() => {
        pressedHere.current = true;
      }}
    >
      <DialogTitle as="h3" className="shelf-confirm-title">
        删除《{book.title}》？
      </DialogTitle>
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
    </Dialog>
  );
}
