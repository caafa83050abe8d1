// The shape of the global object the native shell injects at document start.
// Each shell backend provides it; the page only talks to it through the
// dynamically loaded call and event modules.
export type InvokeFn = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
export type ListenFn = (name: string, callback: (payload: unknown) => void) => () => void;

export interface HostBridge {
  invoke: InvokeFn;
  listen: ListenFn;
  /**
   * Where the byte path is served when it is not the page's own origin: the
   * command table run without a window, for tests under Node.
   */
  byteOrigin?: string;
}

export const BRIDGE_GLOBAL = "__PENNARK_HOST__";

export function bridgeObject(): HostBridge | undefined {
  const w = (globalThis as unknown as { window?: Record<string, unknown> }).window;
  const bridge = w?.[BRIDGE_GLOBAL];
  return bridge && typeof bridge === "object" ? (bridge as HostBridge) : undefined;
}
