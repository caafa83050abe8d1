// Files opened from outside the page — the program's command line, a later
// start of it, "Open with" in a file manager — become books the way the
// import dialog makes them; a file already in the library opens its book.
import { hasHostBridge, invokeHost, onHostEvent } from "../host";
import { messageOf } from "../common";
import { findBookWithContent, getBook } from "../store";
import { importAsNewBook } from "./books";
import { importerFor, pdfImporter } from "./importers";

/** What the host hands over for one file: its name and the token its bytes are read by. */
export interface OpenedFile {
  token: string;
  name: string;
}

export interface OpenedOutcome {
  name: string;
  /** The book that shows the file, new or found; absent when it failed. */
  bookId?: string;
  /** The page to open the book at. */
  pageOrder?: number;
  error?: string;
}

export const OPENED_FILES_EVENT = "open:files";
const OPENED_PATH = "/_host/opened/";
const PDF_UNREADABLE = "这个 PDF 打不开，可能已损坏或设有密码";
const NOT_A_BOOK = "只能打开 PDF 或图片文件";

async function fileOf(opened: OpenedFile): Promise<File> {
  const response = await fetch(OPENED_PATH + encodeURIComponent(opened.token));
  if (!response.ok) throw new Error((await response.text()) || "读不到这个文件");
  const blob = await response.blob();
  return new File([blob], opened.name, { type: blob.type === "application/octet-stream" ? "" : blob.type });
}

/** Makes or finds the book of each file, one at a time; never throws. */
export async function importOpenedFile(opened: OpenedFile, read = fileOf): Promise<OpenedOutcome> {
  let isPdf = /\.pdf$/i.test(opened.name);
  try {
    const file = await read(opened);
    const importer = importerFor(file);
    isPdf ||= importer === pdfImporter;
    if (!importer) return { name: opened.name, error: NOT_A_BOOK };
    const known = await findBookWithContent(file);
    if (known) {
      const book = await getBook(known.bookId);
      return { name: opened.name, bookId: known.bookId, pageOrder: book?.lastPageOrder ?? 0 };
    }
    return { name: opened.name, bookId: await importAsNewBook([file]), pageOrder: 0 };
  } catch (failure) {
    console.error(failure);
    // As the import dialog says it: a PDF that does not open is named as such.
    return { name: opened.name, error: isPdf ? PDF_UNREADABLE : messageOf(failure, "导入失败，请重试") };
  }
}

/**
 * Takes the files the host holds now and whenever it says more arrived, and
 * reports what became of each batch. Batches run one after another. Outside
 * the native host there is nothing to follow.
 */
export function followOpenedFiles(onOutcomes: (outcomes: OpenedOutcome[]) => void): () => void {
  if (!hasHostBridge()) return () => {};
  let stopped = false;
  let queue = Promise.resolve();
  const pull = () => {
    queue = queue.then(async () => {
      if (stopped) return;
      const files = await invokeHost<OpenedFile[]>("take_opened_files").catch(() => []);
      if (files.length === 0) return;
      const outcomes: OpenedOutcome[] = [];
      for (const file of files) outcomes.push(await importOpenedFile(file));
      if (!stopped) onOutcomes(outcomes);
    });
  };
  let unlisten: (() => void) | undefined;
  void onHostEvent(OPENED_FILES_EVENT, pull).then((stop) => (stopped ? stop() : (unlisten = stop)));
  pull();
  return () => {
    stopped = true;
    unlisten?.();
  };
}
