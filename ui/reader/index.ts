// The reader screen and its page manager.
//
//   <ReaderScreen bookId={id} pageOrder={book.lastPageOrder} onLeave={backToShelf} />
//
// The reader clamps the page order to the book's pages, writes lastPageOrder and
// lastReadAt on every page change, and keeps the ink history until it is left.
export { ReaderScreen, NOTICE_MS, OPENING_TEXT, type ReaderScreenProps } from "./ReaderScreen";
export { ReaderSession, INK_UNSAVED_TEXT, type ReaderSessionOptions, type ReaderStore } from "./session";
export { PageView, PAGE_FAILED_TEXT, type PageViewProps } from "./PageView";
export { PageManager, APPEND_ACCEPT, type PageManagerProps } from "./PageManager";
export { EDIT_MODE_KEY, loadEditMode, saveEditMode } from "./editMode";
export { REDRAW_DELAY_MS } from "./background";
export { layoutSpread, pageChip, visibleIndices, zoomStep } from "./layout";
