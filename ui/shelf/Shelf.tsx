import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { hasHostBridge } from "../host";
import { deleteBook, listBooks, listBooksSince, updateBook, type Book } from "../store";
import { BookCard } from "./BookCard";
import { DeleteConfirm } from "./DeleteConfirm";
import { SearchIcon, UpdateIcon } from "./icons";
import { filterBooks, noResultText } from "./shelfLogic";
import type { ShelfWiring } from "./wiring";
import "./shelf.css";

export const QUIET_UPDATE_DELAY_MS = 2500;

type DialogName = "import" | "sync" | "backup" | "update" | "penTest";

export interface ShelfProps extends ShelfWiring {
  onOpenBook: (bookId: string, pageOrder: number) => void;
  /**
   * The list the shelf showed before the reader opened. Shown at once; then only
   * the books the reader stamped are read again, not every cover picture.
   */
  earlierBooks?: readonly Book[] | null;
  /** The first list, already being read while the page starts; used instead of a new read. */
  firstListing?: Promise<Book[]>;
  /** Every list the shelf shows. */
  onListed?: (books: Book[]) => void;
}

export function Shelf(props: ShelfProps) {
  const { onOpenBook, dialogs = {}, quietUpdateCheck, onShown, onBookDeleted, earlierBooks, firstListing, onListed } =
    props;
  const [books, setBooks] = useState<Book[]>(() => (earlierBooks ? [...earlierBooks] : []));
  const [loaded, setLoaded] = useState(!!earlierBooks);
  const [query, setQuery] = useState("");
  const [openDialog, setOpenDialog] = useState<DialogName | null>(null);
  const [updateAvailable, setUpdateAvailable] = useState(false);
  const [toDelete, setToDelete] = useState<Book | null>(null);
  const [renaming, setRenaming] = useState(false);
  const askToDelete = useCallback((book: Book) => {
    setRenaming(false);
    setToDelete(book);
  }, []);
  const askToRename = useCallback((book: Book) => {
    setRenaming(true);
    setToDelete(book);
  }, []);
  const searchField = useRef<HTMLInputElement>(null);
  const alive = useRef(true);

  // Whichever reload finishes last supplies the list; a failed one changes nothing.
  const onListedRef = useRef(onListed);
  onListedRef.current = onListed;
  const show = useCallback((listing: Promise<Book[]>) => {
    listing.then(
      (list) => {
        if (!alive.current) return;
        setBooks(list);
        setLoaded(true);
        onListedRef.current?.(list);
      },
      () => {},
    );
  }, []);
  const reload = useCallback(() => show(listBooks()), [show]);
  const earlierRef = useRef(earlierBooks);
  const firstListingRef = useRef(firstListing);

  useEffect(() => {
    alive.current = true;
    const earlier = earlierRef.current;
    show(earlier ? listBooksSince(earlier) : (firstListingRef.current ?? listBooks()));
    return () => {
      alive.current = false;
    };
  }, [show]);

  const onShownRef = useRef(onShown);
  useEffect(() => {
    if (!loaded) return;
    const mark = performance.mark?.("pennark:shelf-shown");
    // A line each time the shelf is up (the first one ends the start): the host
    // can write the page's console out, and the start-up benchmark reads it there.
    if (mark) console.info(`pennark: shelf shown ${Math.round(performance.timeOrigin + mark.startTime)}`);
    onShownRef.current?.();
  }, [loaded]);

  useEffect(() => {
    if (!quietUpdateCheck || !hasHostBridge()) return;
    let cancelled = false;
    const timer = setTimeout(() => {
      quietUpdateCheck().then(
        (available) => {
          if (!cancelled && available) setUpdateAvailable(true);
        },
        () => {},
      );
    }, QUIET_UPDATE_DELAY_MS);
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, [quietUpdateCheck]);

  const shown = useMemo(() => filterBooks(books, query), [books, query]);
  const openBook = useCallback((book: Book) => onOpenBook(book.id, book.lastPageOrder), [onOpenBook]);
  const closeDialog = useCallback(() => setOpenDialog(null), []);

  const { ImportDialog, SyncDialog, BackupDialog, UpdateDialog, PenTestDialog } = dialogs;

  return (
    <div className="shelf">
      <header className="shelf-top">
        <div className="shelf-brand">
          <h1>墨 舟</h1>
          <div className="shelf-brand-sub">PENNARK LIBRARY</div>
        </div>
        <div className="shelf-actions">
          {ImportDialog && (
            <button type="button" className="btn-primary shelf-import" onClick={() => setOpenDialog("import")}>
              ＋ 导入
            </button>
          )}
          {SyncDialog && (
            <button
              type="button"
              className="icon-btn bordered shelf-sync"
              aria-label="NAS 同步"
              title="NAS 同步"
              onClick={() => setOpenDialog("sync")}
            >
              ⟳
            </button>
          )}
          {BackupDialog && (
            <button
              type="button"
              className="icon-btn bordered shelf-backup"
              aria-label="备份与还原"
              title="备份与还原"
              onClick={() => setOpenDialog("backup")}
            >
              ↓
            </button>
          )}
          {UpdateDialog && (
            <button
              type="button"
              className="icon-btn bordered shelf-update"
              aria-label="软件更新"
              title="软件更新"
              onClick={() => setOpenDialog("update")}
            >
              <UpdateIcon />
              {updateAvailable && <span className="shelf-update-dot" />}
            </button>
          )}
        </div>
      </header>

      <label className="shelf-search">
        <SearchIcon />
        <input
          ref={searchField}
          type="text"
          enterKeyHint="search"
          placeholder="搜索书名"
          value={query}
          onChange={(event) => setQuery(event.target.value)}
        />
        {query !== "" && (
          <button
            type="button"
            className="shelf-search-clear"
            aria-label="清空"
            onClick={() => {
              setQuery("");
              searchField.current?.focus();
            }}
          >
            ✕
          </button>
        )}
      </label>

      <div className="shelf-head">
        <h2>书架</h2>
        <span className="shelf-count">{books.length > 0 ? `共 ${books.length} 本` : ""}</span>
      </div>

      <main className="shelf-body">
        {shown.length > 0 && (
          <div className="shelf-grid">
            {shown.map((book) => (
              <BookCard key={book.id} book={book} onOpen={openBook} onLongPress={askToDelete} onRename={askToRename} />
            ))}
          </div>
        )}
        {loaded && books.length === 0 && (
          <div className="shelf-empty">
            <div className="shelf-empty-plus">＋</div>
            <div className="shelf-empty-title">书架还是空的</div>
            <div className="shelf-empty-hint">导入一本 PDF、几张图片，或者新建一页空白纸</div>
            {ImportDialog && (
              <button type="button" className="btn-primary shelf-empty-import" onClick={() => setOpenDialog("import")}>
                导入第一本
              </button>
            )}
          </div>
        )}
        {books.length > 0 && shown.length === 0 && <div className="shelf-noresult">{noResultText(query)}</div>}
      </main>

      <footer className="shelf-foot">
        <span>本地缓存 · NAS 为主库</span>
        {PenTestDialog && (
          <button type="button" className="shelf-foot-link" onClick={() => setOpenDialog("penTest")}>
            手写笔检测
          </button>
        )}
      </footer>

      {toDelete && (
        <DeleteConfirm
          book={toDelete}
          renaming={renaming}
          onCancel={() => setToDelete(null)}
          onRename={async (title) => {
            await updateBook(toDelete.id, { title });
            if (!alive.current) return;
            setToDelete(null);
            reload();
          }}
          onConfirm={async () => {
            await deleteBook(toDelete.id);
            onBookDeleted?.();
            if (!alive.current) return;
            setToDelete(null);
            reload();
          }}
        />
      )}

      {openDialog === "import" && ImportDialog && (
        <ImportDialog
          onClose={closeDialog}
          onDone={(bookId) => {
            closeDialog();
            reload();
            onOpenBook(bookId, 0);
          }}
        />
      )}
      {openDialog === "sync" && SyncDialog && <SyncDialog onClose={closeDialog} onSynced={reload} />}
      {openDialog === "backup" && BackupDialog && <BackupDialog onClose={closeDialog} onRestored={reload} />}
      {openDialog === "update" && UpdateDialog && (
        <UpdateDialog
          onClose={() => {
            closeDialog();
            setUpdateAvailable(false);
          }}
        />
      )}
      {openDialog === "penTest" && PenTestDialog && <PenTestDialog onClose={closeDialog} />}
    </div>
  );
}
