// Randomized two-device sync scenarios in bulk: the desktop's real engine and
// store against a test-side tablet, with faults injected in between. First
// against the WebDAV folder held in memory (fake-indexeddb for the store),
// then against Apache and rclone through the real dav_fetch and a fault proxy.
// Prints scenarios, failures and scenarios per second, and the seed of every
// failure (replay one with SYNC_FUZZ_SEED in ui/nas/sync.fuzz.test.ts).
// SYNC_FUZZ_MEMORY (default 10000) and SYNC_FUZZ_SCENARIOS (default 250 per
// server) set the counts. Run with `./dev bench`.
import "fake-indexeddb/auto";
import { describe, it, vi } from "vitest";
import { davServerStarters } from "../ui/tests/support/davServers";
import { useDavWorld } from "../ui/tests/support/davWorld";
import { serverWorld, memoryWorld, runScenarios, type FuzzWorld } from "../ui/tests/support/syncFuzz";

const IN_MEMORY = Number(process.env.SYNC_FUZZ_MEMORY ?? 10_000);
const PER_SERVER = Number(process.env.SYNC_FUZZ_SCENARIOS ?? 250);

async function measure(where: string, count: number, world: () => Promise<FuzzWorld>) {
  const first = Number(process.env.SYNC_FUZZ_FIRST_SEED ?? Math.floor(Math.random() * 2 ** 31));
  const seeds = Array.from({ length: count }, (_, k) => (first + k) >>> 0);
  const started = performance.now();
  const failed = (await runScenarios(seeds, world, { progressEvery: 1000 })).map((f) => f.seed);
  const seconds = (performance.now() - started) / 1000;
  console.log(
    `${where}: ${count} scenarios, ${failed.length} failed, ${(count / seconds).toFixed(1)} per second (${seconds.toFixed(0)} s; seeds ${first}…${(first + count - 1) >>> 0})` +
      (failed.length ? `; failing seeds: ${failed.join(", ")}` : ""),
  );
}

describe("randomized two-device sync", () => {
  it(`runs ${IN_MEMORY} scenarios in memory`, async () => {
    vi.useFakeTimers({ toFake: ["Date"], now: Date.UTC(2027, 0, 2, 8) });
    try {
      const [store, sync, dav] = await Promise.all([import("../ui/store"), import("../ui/nas/sync"), import("../ui/nas/dav")]);
      await measure("in memory", IN_MEMORY, () => memoryWorld(store, sync, dav));
    } finally {
      vi.useRealTimers();
    }
  }, 24 * 3_600_000);

  for (const kind of ["apache", "rclone"] as const) {
    describe(kind, () => {
      const world = useDavWorld(davServerStarters[kind], { proxy: true });
      it(`runs ${PER_SERVER} scenarios against ${kind}`, async () => {
        await measure(kind, PER_SERVER, () => serverWorld(world.server, world.proxy));
      }, 24 * 3_600_000);
    });
  }
});
