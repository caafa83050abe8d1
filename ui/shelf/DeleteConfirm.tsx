import { useEffect, useRef, useState, type FormEvent, type MouseEvent } from "react";
import type { Book } from "../store";
import { Dialog, DialogTitle } from "../common";
import { bookTitleFromField, BOOK_TITLE_MAX } from "./shelfLogic";

export interface DeleteConfirmProps {
  book: Book;
  onCancel: () => void;
  /** Rejects when the deletion failed; the box then stays open. */
  onConfirm: () => Promise<void>;
  /** Renames the book; without it the box offers no renaming. Rejects when the change was not stored. */
  onRename?: (title: string) => Promise<void>;
  /** Open straight at the title field (F2 on a card). */
  renaming?: boolean;
}

export function DeleteConfirm({ book, onCancel, onConfirm, onRename, renaming = false }: DeleteConfirmProps) {
  const [busy, setBusy] = useState(false);
  const [mode, setMode] = useState<"confirm" | "rename">(renaming && onRename ? "rename" : "confirm");
  const [title, setTitle] = useState(book.title);
  const [failed, setFailed] = useState(false);
  // The box opens under a finger still held on a card, and the tap its lift
  // makes lands on whatever is there now, a button included. Only clicks
  // begun inside the box since it opened, or made by keyboard, count.
  const pressedHere = useRef(false);
  const intended = (event: MouseEvent) => pressedHere.current || event.detail === 0;
  const field = useRef<HTMLInputElement>(null);
  // The field takes the place of the button that had the focus, its text selected.
  useEffect(() => {
    if (mode === "rename") field.current?.select();
  }, [mode]);

  const confirm = (event: MouseEvent) => {
    if (!intended(event)) return;
    setBusy(true);
    onConfirm().catch(() => setBusy(false));
  };

  const newTitle = bookTitleFromField(title);
  const rename = (event: FormEvent) => {
    event.preventDefault();
    if (!onRename || busy || newTitle === null) return;
    if (newTitle === book.title) return onCancel();
    setBusy(true);
    setFailed(false);
    onRename(newTitle).catch(() => {
      setBusy(false);
      setFailed(true);
    });
  };

  return (
    <Dialog
      className="dialog shelf-confirm dialog-rise"
      scrimClassName="shelf-confirm-scrim"
      role={mode === "confirm" ? "alertdialog" : "dialog"}
      busy={busy}
      onClose={onCancel}
      onPointerDown={() => {
        pressedHere.current = true;
      }}
    >
      {mode === "confirm" ? (
        <>
          <DialogTitle as="h3" className="shelf-confirm-title">
            删除《{book.title}》？
          </DialogTitle>
          <p className="shelf-confirm-text">书里所有页面和手写标注会一起删掉，无法恢复。</p>
          <div className="shelf-confirm-actions">
            {onRename && (
              <button
                type="button"
                className="btn-ghost shelf-confirm-rename"
                disabled={busy}
                onClick={(event) => {
                  if (intended(event)) setMode("rename");
                }}
              >
                改书名
              </button>
            )}
            <span className="shelf-confirm-spacer" />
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
        </>
      ) : (
        <form onSubmit={rename}>
          <DialogTitle as="h3" className="shelf-confirm-title">
            改书名
          </DialogTitle>
          <input
            ref={field}
            className="shelf-rename-field"
            aria-label="书名"
            value={title}
            maxLength={BOOK_TITLE_MAX}
            disabled={busy}
            spellCheck={false}
            autoComplete="off"
            onChange={(event) => setTitle(event.target.value)}
          />
          {failed && (
            <p className="shelf-rename-error" role="alert">
              书名没能保存，请重试
            </p>
          )}
          <div className="shelf-confirm-actions">
            <button type="button" className="btn-ghost" onClick={onCancel} disabled={busy}>
              取消
            </button>
            <button type="submit" className="btn-primary" disabled={busy || newTitle === null}>
              保存
            </button>
          </div>
        </form>
      )}
    </Dialog>
  );
}
