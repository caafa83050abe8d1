// Page-side event module of the host bridge, loaded on demand. It stands alone
// (no shared imports) so the build keeps it as one small file.
type Bridge = { listen(name: string, callback: (payload: unknown) => void): () => void };

export function listen(name: string, callback: (payload: unknown) => void): () => void {
  const bridge = (globalThis as { window?: { __PENNARK_HOST__?: Bridge } }).window?.__PENNARK_HOST__;
  if (!bridge) return () => {};
  return bridge.listen(name, callback);
}
