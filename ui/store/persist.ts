// The library is the only copy of the user's work: where the web view can
// evict site data under disk pressure, ask it to keep ours. WebKitGTK has no
// navigator.storage; there the host's data manager is set up never to evict.

/** true when the storage is persistent, false when the web view refused, null when it cannot tell. */
export async function requestPersistentStorage(): Promise<boolean | null> {
  const storage = typeof navigator === "undefined" ? undefined : navigator.storage;
  if (!storage || typeof storage.persist !== "function") return null;
  try {
    if (typeof storage.persisted === "function" && (await storage.persisted())) return true;
    return await storage.persist();
  } catch (failure) {
    console.warn("无法申请持久存储", failure);
    return false;
  }
}
