import { bridgeObject, type InvokeFn } from "./bridge";
import type { HostArgs, HostCommandName, HostResult } from "./commands";

export function hasHostBridge(): boolean {
  return bridgeObject() !== undefined;
}

let callFn: Promise<InvokeFn> | null = null;

/** Calls a host command; it rejects with the host's error text. */
export function invokeHost<K extends HostCommandName>(name: K, args?: HostArgs<K>): Promise<HostResult<K>>;
/** The same, with the caller's own name for the result's type. */
export function invokeHost<T>(name: HostCommandName, args?: Record<string, unknown>): Promise<T>;
export function invokeHost(name: HostCommandName, args?: Record<string, unknown>): Promise<unknown> {
  if (!callFn) {
    callFn = import("./core").then((m) => m.invoke);
    // A failed load is not kept, so a later call tries again.
    callFn.catch(() => {
      callFn = null;
    });
  }
  return callFn.then((call) => call(name, args ?? {}));
}

/**
 * Follows the host's event `name` until the returned function is called; outside
 * the native host there are no events and it does nothing.
 */
export async function onHostEvent<T>(name: string, callback: (payload: T) => void): Promise<() => void> {
  if (!hasHostBridge()) return () => {};
  const { listen } = await import("./event");
  return listen(name, (payload) => callback(payload as T));
}
