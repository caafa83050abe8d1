import { hasHostBridge, invokeHost } from "./invoke";

// The NAS password at rest: the native host seals it with the operating
// system's per-user protection of secrets (the Secret Service on Linux, DPAPI
// on Windows), so the stored settings never hold it in plain text. Failures
// reject with the host's Chinese message, for example when no keyring
// answers; nothing is ever stored in the clear as a fallback.

export const NO_SECRET_PROTECTION = "浏览器里不能加密保存密码，装好的桌面版才有。";

export function protectSecret(text: string): Promise<string> {
  if (!hasHostBridge()) return Promise.reject(NO_SECRET_PROTECTION);
  return invokeHost("secret_protect", { text });
}

export function unprotectSecret(protectedText: string): Promise<string> {
  if (!hasHostBridge()) return Promise.reject(NO_SECRET_PROTECTION);
  return invokeHost("secret_unprotect", { text: protectedText });
}
