// Addresses a PDF link may open outside the program: the web and mail only.
// Any other scheme (file:, javascript:, a program's own) could run or reveal
// something on this machine, so it is refused here and again by the host.

import { hasHostBridge, invokeHost } from "../host";

const OPENABLE = new Set(["http:", "https:", "mailto:"]);

/** The address normalised for opening, or null when it may not be opened. */
export function openableUrl(url: string): string | null {
  let parsed: URL;
  try {
    parsed = new URL(url.trim());
  } catch {
    return null;
  }
  if (!OPENABLE.has(parsed.protocol)) return null;
  if (parsed.protocol !== "mailto:" && !parsed.hostname) return null;
  return parsed.href;
}

export const confirmOpenText = (url: string) => `在浏览器中打开 ${url}？`;
export const REFUSED_LINK = "只能打开 http、https 和 mailto 链接";
export const OPEN_FAILED = "没能打开链接";

/** Opens the address in the system's browser (a new tab of this browser outside the host). */
export async function openExternal(url: string): Promise<void> {
  const openable = openableUrl(url);
  if (!openable) throw new Error(REFUSED_LINK);
  if (hasHostBridge()) {
    await invokeHost("open_external", { url: openable });
    return;
  }
  window.open(openable, "_blank", "noopener,noreferrer");
}
