import { checkForUpdate } from "../host";
import { dotFor, readSkippedWebCode } from "./logic";
import type { CheckResult } from "./types";

export { UpdateDialog, type UpdateDialogProps } from "./UpdateDialog";
export {
  SKIP_KEY,
  derive,
  dotFor,
  errorText,
  formatBytes,
  readSkippedWebCode,
  writeSkippedWebCode,
} from "./logic";
export type * from "./types";
export { reportShelfShown, type ReadyAnswer } from "./startNotice";

/** The shelf's quiet check: true when the update button should carry its dot. */
export async function quietUpdateCheck(): Promise<boolean> {
  const result = await checkForUpdate<CheckResult>();
  return dotFor(result, readSkippedWebCode());
}
