// Randomized two-device runs against Apache through the real dav_fetch. The
// test command runs a few; SYNC_FUZZ_SCENARIOS raises the count and
// SYNC_FUZZ_SEED replays one (bench/sync-fuzz runs thousands).

import { expect, it } from "vitest";
import { startApache } from "../tests/support/davServers";
import { useDavWorld } from "../tests/support/davWorld";
import { runScenarios } from "../tests/support/syncFuzz";

const world = useDavWorld(startApache, { proxy: true });

it("keeps every stroke, converges and brings no deleted book back", async () => {
  const count = Number(process.env.SYNC_FUZZ_SCENARIOS ?? 6);
  const replay = process.env.SYNC_FUZZ_SEED;
  // 583091291 once ended with different strokes on the two sides: a tablet write in the
  // same second as ours that left the stroke file's length as it was.
  const seeds = replay ? [Number(replay)] : [583091291, ...Array.from({ length: count }, () => Math.floor(Math.random() * 2 ** 31))];
  const failures = (await runScenarios(seeds, world.server, world.proxy, { verbose: !!process.env.SYNC_FUZZ_VERBOSE })).map((f) => f.failure);
  console.log(`sync fuzz: ${seeds.length} scenarios, ${failures.length} failed${failures.length ? ` (${failures.join("; ")})` : ""}`);
  expect(failures).toEqual([]);
}, 600_000);
