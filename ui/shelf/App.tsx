import { Fragment, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { Book } from "../store";
import { hasHostBridge } from "../host";
import { Shelf } from "./Shelf";
import "./app.css";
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
  const { renderReader, shelf, followOpenedFiles } = wiring;
  const [openedNotice, setOpenedNotice] = useState<string | null>(null);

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
  // Files opened from outside: the first that made or found a book opens it.
  // Not before the first listing: a restore the last run left midway is rolled
  // back first, and would take an import or ink made meanwhile with it. The
  // host keeps the files until they are taken.
  useEffect(() => {
    if (!followOpenedFiles) return;
    let stop: (() => void) | undefined;
    let ended = false;
    void Promise.resolve(firstListing)
      .catch(() => {})
      .then(() => {
        if (ended) return;
        stop = followOpenedFiles((outcomes) => {
          const failed = outcomes.filter((outcome) => outcome.error);
          setOpenedNotice(failed.length > 0 ? failed.map((outcome) => `${outcome.name}：${outcome.error}`).join("\n") : null);
          const opened = outcomes.find((outcome) => outcome.bookId);
          if (opened?.bookId) openBook(opened.bookId, opened.pageOrder ?? 0);
        });
      });
    return () => {
      ended = true;
      stop?.();
    };
  }, [followOpenedFiles, openBook, firstListing]);

  const leaveReader = useCallback(() => setScreen({ kind: "shelf" }), []);
  // What the shelf last showed, for its return from the reader.
  const listed = useRef<Book[] | null>(null);
  const onListed = useCallback((books: Book[]) => {
    listed.current = books;
  }, []);

  return (
    <div className="app-root">
      {screen.kind === "reader" && renderReader ? (
        // Another book opened from outside replaces the reader as a whole.
        <Fragment key={screen.bookId}>
          {renderReader({ bookId: screen.bookId, pageOrder: screen.pageOrder, onLeave: leaveReader })}
        </Fragment>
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
      {openedNotice && (
        <div className="app-opened-notice" role="alert">
          <p>{openedNotice}</p>
          <button type="button" className="app-opened-close" aria-label="关闭" onClick={() => setOpenedNotice(null)}>
            ×
          </button>
        </div>
      )}
    </div>
  );
}
