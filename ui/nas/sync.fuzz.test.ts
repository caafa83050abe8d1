// Randomized two-device runs against Apache through the real dav_fetch. The
// test command runs a few; SYNC_FUZZ_SCENARIOS raises the count and
// SYNC_FUZZ_SEED replays one (bench/sync-fuzz runs thousands).

import { afterAll, beforeAll, expect, it } from "vitest";
import { startApache, type DavServer } from "../tests/support/davServers";
import { startFaultProxy, type FaultProxy } from "../tests/support/faultProxy";
import { startHostBridge, type NodeHostBridge } from "../tests/support/hostBridge";
import { runScenario } from "../tests/support/syncFuzz";

let server: DavServer;
let proxy: FaultProxy;
let bridge: NodeHostBridge;

beforeAll(async () => {
  server = await startApache();
  proxy = await startFaultProxy(server.origin);
  bridge = startHostBridge();
  bridge.install();
}, 60_000);

afterAll(async () => {
  await bridge?.stop();
  await proxy?.stop();
  await server?.stop();
});

it("keeps every stroke, converges and brings no deleted book back", async () => {
  const count = Number(process.env.SYNC_FUZZ_SCENARIOS ?? 6);
  const replay = process.env.SYNC_FUZZ_SEED;
  const seeds = replay ? [Number(replay)] : Array.from({ length: count }, () => Math.floor(Math.random() * 2 ** 31));
  const failures: string[] = [];
  for (const seed of seeds) {
    const lines: string[] = [];
    try {
      await runScenario(seed, server, proxy, { log: (line) => lines.push(line) });
      if (process.env.SYNC_FUZZ_VERBOSE) console.log(`sync fuzz: seed ${seed}\n  ${lines.join("\n  ")}`);
    } catch (failure) {
      failures.push(String(failure));
      console.log(`sync fuzz: seed ${seed} failed\n  ${lines.join("\n  ")}\n  ${String(failure)}`);
    }
  }
  console.log(`sync fuzz: ${seeds.length} scenarios, ${failures.length} failed${failures.length ? ` (${failures.join("; ")})` : ""}`);
  expect(failures).toEqual([]);
}, 600_000);
