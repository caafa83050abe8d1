export type { ImportProgress, ProgressCallback, ImportedPage, IngestResult, Importer, ImporterId } from "./types";
export {
  anyImportAccept,
  groupFiles,
  imageImporter,
  importerFor,
  importers,
  ingestFiles,
  pdfImporter,
  titleFromFileName,
  type ImportGroup,
} from "./importers";
export {
  appendToBook,
  createNotebook,
  importAsNewBook,
  maxNotebookPages,
  newBlankPage,
  newBook,
  notebookPageCount,
  type AppendResult,
} from "./books";
export { ImportDialog, type ImportDialogProps } from "./ImportDialog";
export {
  canStart,
  imageChoiceNames,
  imageChoiceTitle,
  notebookTitleFromField,
  pageCountFromField,
  pdfFileMeta,
  progressLabel,
  progressPercent,
  sizeText,
  type ImportMode,
} from "./dialogText";
export {
  followOpenedFiles,
  importOpenedFile,
  OPENED_FILES_EVENT,
  type OpenedFile,
  type OpenedOutcome,
} from "./opened";
