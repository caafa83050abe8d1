// Page-side call module of the host bridge, loaded on first use. It stands
// alone (no shared imports) so the build keeps it as one small file.
type Bridge = { invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> };

export function invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  const bridge = (globalThis as { window?: { __PENNARK_HOST__?: Bridge } }).window?.__PENNARK_HOST__;
  if (!bridge) return Promise.reject("没有桌面宿主");
  return bridge.invoke(cmd, args);
}
