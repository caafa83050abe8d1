// Per-device preferences in the web view's per-origin key–value store. The
// store may be missing, refuse access or be full: a read then gives nothing
// (the caller's default) and a write is skipped, without a message.

export function readPreference(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writePreference(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // A preference that cannot be stored is simply not remembered.
  }
}
