// How long the object URL of a download stays valid; the web view has taken
// the bytes by then.
export const DOWNLOAD_URL_LIFETIME_MS = 5000;

/** Offers bytes to the web view as a download under `name` (a backup, an exported PDF…). */
export function downloadFile(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  link.rel = "noopener";
  link.style.display = "none";
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), DOWNLOAD_URL_LIFETIME_MS);
}
