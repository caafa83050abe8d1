// One WebDAV server for a test file or describe block, optionally behind a
// fault proxy, and the native bridge: started before the block's tests and
// stopped after them. Read the parts through the returned getters inside the
// tests and hooks, once they are started.

import { afterAll, beforeAll } from "vitest";
import type { DavServer } from "./davServers";
import { startFaultProxy, type FaultProxy } from "./faultProxy";
import { startHostBridge, type NodeHostBridge } from "./hostBridge";

export interface DavWorld {
  readonly server: DavServer;
  readonly proxy: FaultProxy;
  readonly bridge: NodeHostBridge;
}

export interface DavWorldOptions {
  /** A fault proxy in front of the server. */
  proxy?: boolean;
  /** The bridge stands in as the page's host for the whole block (the default); false leaves installing it to the tests. */
  install?: boolean;
}

export function useDavWorld(start: () => Promise<DavServer>, options: DavWorldOptions = {}): DavWorld {
  let server: DavServer | undefined;
  let proxy: FaultProxy | undefined;
  let bridge: NodeHostBridge | undefined;

  beforeAll(async () => {
    server = await start();
    if (options.proxy) proxy = await startFaultProxy(server.origin);
    bridge = startHostBridge();
    if (options.install ?? true) bridge.install();
  }, 60_000);

  afterAll(async () => {
    await bridge?.stop();
    await proxy?.stop();
    await server?.stop();
  });

  const started = <T>(part: T | undefined, what: string): T => {
    if (part === undefined) throw new Error(`${what} is not running here (only in the block's tests and hooks, or it was not asked for)`);
    return part;
  };
  return {
    get server() {
      return started(server, "the WebDAV server");
    },
    get proxy() {
      return started(proxy, "the fault proxy");
    },
    get bridge() {
      return started(bridge, "the host bridge");
    },
  };
}
