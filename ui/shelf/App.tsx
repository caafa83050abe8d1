import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { Book } from "../store";
import { hasHostBridge } from "../host";
import { Shelf } from "./Shelf";
import { followSystemTheme } from "./theme";
import type { AppWiring } from "./wiring";

export type Screen = { kind: "shelf" } | { kind: "reader"; bookId: string; pageOrder: number };

export interface AppProps {
  wiring?: AppWiring;
  /** The first book list, read while the page starts. */
  firstListing?: Promise<Book[]>;
}

export function App({ wiring = {}, firstListing }: AppProps) {
  const [screen, setScreen] = useState<Screen>({ kind: "shelf" });
  const { renderReader, shelf } = wiring;

  // Before the first paint, so a dark system never sees a light frame first.
  useLayoutEffect(() => followSystemTheme(), []);
  useEffect(() => {
    document.documentElement.dataset.host = hasHostBridge() ? "native" : "browser";
  }, []);

  // Used by the first shelf only; a shelf built after the reader reads anew.
  const firstListingRef = useRef(firstListing);
  const openBook = useCallback(
    (bookId: string, pageOrder: number) => {
      if (!renderReader) return;
      firstListingRef.current = undefined;
      setScreen({ kind: "reader", bookId, pageOrder });
    },
    [renderReader],
  );
  const leaveReader = useCallback(() => setScreen({ kind: "shelf" }), []);
  // What the shelf last showed, for its return from the reader.
  const listed = useRef<Book[] | null>(null);
  const onListed = useCallback((books: Book[]) => {
    listed.current = books;
  }, []);

  return (
    <div className="app-root">
      {screen.kind === "reader" && renderReader ? (
        renderReader({ bookId: screen.bookId, pageOrder: screen.pageOrder, onLeave: leaveReader })
      ) : (
        <Shelf
          onOpenBook={openBook}
          dialogs={shelf?.dialogs}
          quietUpdateCheck={shelf?.quietUpdateCheck}
          onShown={shelf?.onShown}
          onBookDeleted={shelf?.onBookDeleted}
          earlierBooks={listed.current}
          firstListing={firstListingRef.current}
          onListed={onListed}
        />
      )}
    </div>
  );
}
