import { memo } from "react";
import type { Book } from "../store";
import { bookMetaText } from "./shelfLogic";
import { useLongPress } from "../common";
import { LONG_PRESS_MS } from "./shelfLogic";
import "./bookCard.css";

export interface BookCardProps {
  book: Book;
  onOpen: (book: Book) => void;
  onLongPress: (book: Book) => void;
}

export const BookCard = memo(function BookCard({ book, onOpen, onLongPress }: BookCardProps) {
  const press = useLongPress(() => onLongPress(book), { ms: LONG_PRESS_MS, onPress: () => onOpen(book) });
  return (
    <button type="button" className="book" data-book-id={book.id} {...press}>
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
