// Randomized two-device runs: a few against Apache through the real
// dav_fetch, more against the WebDAV folder held in memory. The test command
// runs a few of each; SYNC_FUZZ_SCENARIOS raises the count, SYNC_FUZZ_SEED
// replays one (bench/sync-fuzz runs thousands).

import "fake-indexeddb/auto";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { startApache } from "../tests/support/davServers";
import { useDavWorld } from "../tests/support/davWorld";
import { serverWorld, memoryWorld, rng, runScenarios, type FuzzWorld } from "../tests/support/syncFuzz";

const replay = process.env.SYNC_FUZZ_SEED;
// The same seeds every run, so a run of the test command is repeatable;
// SYNC_FUZZ_RANDOM=1 draws new ones (the bench always does).
const seedSource = process.env.SYNC_FUZZ_RANDOM === "1" ? Math.random : rng(20270102);
const randomSeeds = (count: number) => Array.from({ length: count }, () => Math.floor(seedSource() * 2 ** 31));

async function check(seeds: number[], world: () => Promise<FuzzWorld>, where: string) {
  const failures = (await runScenarios(seeds, world, { verbose: !!process.env.SYNC_FUZZ_VERBOSE })).map((f) => f.failure);
  console.log(`sync fuzz (${where}): ${seeds.length} scenarios, ${failures.length} failed${failures.length ? ` (${failures.join("; ")})` : ""}`);
  expect(failures).toEqual([]);
}

describe("against Apache", () => {
  const world = useDavWorld(startApache, { proxy: true });
  it("keeps every stroke, converges and brings no deleted book back", async () => {
    // 583091291 once ended with different strokes on the two sides: a tablet write in the
    // same second as ours that left the stroke file's length as it was.
    // 1198515962 copied a book on the NAS just after adding a page to it; the copy
    // was received first and took the page from its own original.
    const seeds = replay ? [Number(replay)] : [583091291, 1198515962, ...randomSeeds(Number(process.env.SYNC_FUZZ_SCENARIOS ?? 6))];
    await check(seeds, () => serverWorld(world.server, world.proxy), "Apache");
  }, 600_000);
});

describe("in memory", () => {
  beforeAll(() => vi.useFakeTimers({ toFake: ["Date"], now: Date.UTC(2027, 0, 2, 8) }));
  afterAll(() => vi.useRealTimers());
  it("keeps every stroke, converges and brings no deleted book back", async () => {
    const [store, sync, dav] = await Promise.all([import("../store"), import("./sync"), import("./dav")]);
    const seeds = replay ? [Number(replay)] : [1198515962, ...randomSeeds(Number(process.env.SYNC_FUZZ_SCENARIOS ?? 40))];
    await check(seeds, () => memoryWorld(store, sync, dav), "in memory");
  }, 600_000);
});
