export {
  DavError,
  PROPFIND_BODY,
  davClient,
  davRequest,
  davStatusMessage,
  joinDavPath,
  nameFromHref,
  normalizeBaseUrl,
  parseDavDate,
  parseMultistatus,
} from "./dav";
export type { DavClient, DavEntry, DavRawResponse, DavRequestOptions, NasConfig } from "./dav";
export {
  DEFAULT_BOOK_COLOR,
  DEFAULT_BOOK_TITLE,
  DEFAULT_STROKE_COLOR,
  DEFAULT_STROKE_WIDTH,
  SEVERAL_PDFS_TEXT,
  base64ToBytes,
  bytesToBase64,
  inkDiffers,
  inkStamp,
  isSafeNasId,
  mergePageInk,
  nasFormatProblem,
  packPoints,
  parseDataUrl,
  readInkJson,
  readMetaJson,
  readPagesJson,
  singlePdfAsset,
  toDataUrl,
  unpackPoints,
  unsafeNasIdText,
  writeInkJson,
  writeMetaJson,
  writePagesJson,
} from "./formats";
export type { NasBookMeta } from "./formats";
export { SyncDialog, type SyncDialogProps } from "./SyncDialog";
export { META_LAST_SYNC, META_PAGE_MARKS, META_PAGE_SIZES, runSync, syncRunning } from "./sync";
export type { SyncSides, SyncStore } from "./sync";
export type { BookSyncCounts } from "./sync";
export { FOLDER_MISSING, failureText, mergePageLists, sniffImageType, summaryText } from "./syncLogic";
export type { PageMarks, SyncProgress, SyncResult } from "./syncLogic";
export { META_NAS_CONFIG, loadNasConfig, saveNasConfig } from "./syncSettings";
