// The real host bridge for tests under Node: starts build/host/bridge_stdio
// (the native command table without a window) and installs the global object
// the page layer looks for, so invokeHost("dav_fetch", …) runs the real
// native request code.

import { spawn, type ChildProcess } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");

export function bridgeExecutable(): string {
  return process.env.PENNARK_BRIDGE_STDIO ?? path.join(REPO, "build/host/bridge_stdio");
}

export interface NodeHostBridge {
  /** Calls one command; rejects with the host's plain error text. */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Every call made so far, in order. */
  calls: { cmd: string; args: Record<string, unknown> }[];
  /** Puts the bridge in place as the page's host (globalThis.window.__PENNARK_HOST__). */
  install(): void;
  /** Takes it away again; the page layer then runs in browser mode. */
  uninstall(): void;
  stop(): Promise<void>;
}

type Waiter = { resolve: (value: unknown) => void; reject: (error: unknown) => void };

export function startHostBridge(): NodeHostBridge {
  const exe = bridgeExecutable();
  if (!existsSync(exe)) throw new Error(`${exe} is missing: build the host first (./dev build)`);
  const child: ChildProcess = spawn(exe, [], { stdio: ["pipe", "pipe", "inherit"] });
  const waiting = new Map<number, Waiter>();
  let next = 1;
  let ended: Error | null = null;
  const lines = readline.createInterface({ input: child.stdout! });
  lines.on("line", (line) => {
    const answer = JSON.parse(line) as { id: number | null; ok: boolean; result?: unknown; error?: string };
    const port = (answer.result as { byte_port?: number } | undefined)?.byte_port;
    if (answer.id === null && port) host.byteOrigin = `http://127.0.0.1:${port}`;
    const waiter = answer.id === null ? undefined : waiting.get(answer.id);
    if (!waiter) return;
    waiting.delete(answer.id!);
    if (answer.ok) waiter.resolve(answer.result);
    else waiter.reject(answer.error);
  });
  const exited = new Promise<void>((resolve) =>
    child.once("exit", () => {
      ended = new Error("bridge_stdio ended");
      for (const waiter of waiting.values()) waiter.reject(ended.message);
      waiting.clear();
      resolve();
    }),
  );

  const calls: NodeHostBridge["calls"] = [];
  const invoke = (cmd: string, args: Record<string, unknown>) => {
    calls.push({ cmd, args });
    if (ended) return Promise.reject(ended.message);
    const id = next++;
    return new Promise<unknown>((resolve, reject) => {
      waiting.set(id, { resolve, reject });
      child.stdin!.write(JSON.stringify({ id, cmd, args }) + "\n");
    });
  };
  const host: { invoke: typeof invoke; listen: () => () => void; byteOrigin: string } = {
    invoke,
    listen: () => () => {},
    byteOrigin: "",
  };
  const g = globalThis as unknown as { window?: Record<string, unknown> };

  return {
    invoke,
    calls,
    install() {
      g.window ??= {};
      g.window.__PENNARK_HOST__ = host;
    },
    uninstall() {
      if (g.window?.__PENNARK_HOST__ === host) delete g.window.__PENNARK_HOST__;
      if (g.window && Object.keys(g.window).length === 0) delete g.window;
    },
    async stop() {
      this.uninstall();
      child.stdin!.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(timer);
    },
  };
}
