// The text shown for a caught failure: an error's message, any other value as
// text, and a fallback (a dialog's own, else "未知错误") when there is nothing to show.
export function messageOf(failure: unknown, fallback = "未知错误"): string {
  if (failure instanceof Error) return failure.message || fallback;
  if (failure === undefined || failure === null || failure === "") return fallback;
  if (typeof failure === "object" && typeof (failure as { message?: unknown }).message === "string") {
    return (failure as { message: string }).message || fallback;
  }
  return String(failure);
}
