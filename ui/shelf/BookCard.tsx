import { memo } from "react";
import type { Book } from "../store";
import { bookMetaText } from "./shelfLogic";
import { useLongPress } from "../common";
import { LONG_PRESS_MS } from "./shelfLogic";
import "./bookCard.css";

export interface BookCardProps {
  book: Book;
  onOpen: (book: Book) => void;
  /** A long press, a right-click or Delete on the focused card: the deletion's confirmation. */
  onLongPress: (book: Book) => void;
  /** F2 on the focused card. */
  onRename?: (book: Book) => void;
}

export const BookCard = memo(function BookCard({ book, onOpen, onLongPress, onRename }: BookCardProps) {
  const press = useLongPress(() => onLongPress(book), { ms: LONG_PRESS_MS, onPress: () => onOpen(book), contextMenu: true });
  return (
    <button
      type="button"
      className="book"
      data-book-id={book.id}
      {...press}
      onKeyDown={(event) => {
        if (event.key === "Delete") {
          event.preventDefault();
          onLongPress(book);
        } else if (event.key === "F2" && onRename) {
          event.preventDefault();
          onRename(book);
        }
      }}
    >
      <div className="book-cover" style={{ backgroundColor: book.coverColor }} aria-hidden="true">
        <span className="book-spine" />
        <span className="book-frame" />
        <span className="book-cover-title">{book.title}</span>
      </div>
      <div className="book-name">{book.title}</div>
      <div className="book-meta">{bookMetaText(book)}</div>
    </button>
  );
});
