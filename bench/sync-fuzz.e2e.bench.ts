// Randomized two-device sync scenarios in bulk: the desktop's real engine and
// store against a test-side tablet on one Apache library, with faults injected
// by a proxy in between. Prints the number of scenarios and the seed of every
// failure (replay one with SYNC_FUZZ_SEED in ui/nas/sync.fuzz.test.ts).
// SYNC_FUZZ_SCENARIOS sets the count (default 2000). Run with `./dev bench`.
import { describe, it } from "vitest";
import { startApache } from "../ui/tests/support/davServers";
import { useDavWorld } from "../ui/tests/support/davWorld";
import { runScenarios } from "../ui/tests/support/syncFuzz";

const SCENARIOS = Number(process.env.SYNC_FUZZ_SCENARIOS ?? 2000);

const world = useDavWorld(startApache, { proxy: true });

describe("randomized two-device sync", () => {
  it(`runs ${SCENARIOS} scenarios`, async () => {
    const first = Number(process.env.SYNC_FUZZ_FIRST_SEED ?? Math.floor(Math.random() * 2 ** 31));
    const seeds = Array.from({ length: SCENARIOS }, (_, k) => (first + k) >>> 0);
    const started = performance.now();
    const failed = (await runScenarios(seeds, world.server, world.proxy, { progressEvery: 100 })).map((f) => f.seed);
    const seconds = (performance.now() - started) / 1000;
    console.log(
      `${SCENARIOS} scenarios, ${failed.length} failed in ${seconds.toFixed(0)} s (seeds ${first}…${(first + SCENARIOS - 1) >>> 0})` +
        (failed.length ? `; failing seeds: ${failed.join(", ")}` : ""),
    );
  }, 24 * 3_600_000);
});
