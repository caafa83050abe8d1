// What several subsystems share: the modal dialog frame, its sheet, Escape and long presses.

export { Dialog, DialogTitle, type DialogProps, type DialogTitleProps } from "./Dialog";
export { ABOVE_DIALOGS_ATTRIBUTE, focusablesIn, modalOpen } from "./modal";
export { useEscape, type EscapeOptions } from "./useEscape";
export { useLongPress, type LongPressHandlers, type LongPressOptions } from "./useLongPress";
export { downloadFile, notSavedText, useDownloadReport } from "./download";
export { messageOf } from "./messages";
export { compressionConcurrency, compressionWorkersUsable } from "./workers";
