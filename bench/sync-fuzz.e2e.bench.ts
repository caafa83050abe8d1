// Randomized two-device sync scenarios in bulk: the desktop's real engine and
// store against a test-side tablet on one Apache library, with faults injected
// by a proxy in between. Prints the number of scenarios and the seed of every
// failure (replay one with SYNC_FUZZ_SEED in ui/nas/sync.fuzz.test.ts).
// SYNC_FUZZ_SCENARIOS sets the count (default 2000). Run with `./dev bench`.
import { afterAll, beforeAll, describe, it } from "vitest";
import { startApache, type DavServer } from "../ui/tests/support/davServers";
import { startFaultProxy, type FaultProxy } from "../ui/tests/support/faultProxy";
import { startHostBridge, type NodeHostBridge } from "../ui/tests/support/hostBridge";
import { runScenario } from "../ui/tests/support/syncFuzz";

const SCENARIOS = Number(process.env.SYNC_FUZZ_SCENARIOS ?? 2000);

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

describe("randomized two-device sync", () => {
  it(`runs ${SCENARIOS} scenarios`, async () => {
    const first = Number(process.env.SYNC_FUZZ_FIRST_SEED ?? Math.floor(Math.random() * 2 ** 31));
    const failed: number[] = [];
    const started = performance.now();
    for (let k = 0; k < SCENARIOS; k++) {
      const seed = (first + k) >>> 0;
      try {
        await runScenario(seed, server, proxy);
      } catch (failure) {
        failed.push(seed);
        console.log(`seed ${seed} failed: ${String(failure)}`);
      }
      if ((k + 1) % 100 === 0) console.log(`${k + 1} scenarios, ${failed.length} failed so far`);
    }
    const seconds = (performance.now() - started) / 1000;
    console.log(
      `${SCENARIOS} scenarios, ${failed.length} failed in ${seconds.toFixed(0)} s (seeds ${first}…${(first + SCENARIOS - 1) >>> 0})` +
        (failed.length ? `; failing seeds: ${failed.join(", ")}` : ""),
    );
  }, 24 * 3_600_000);
});
