import { describe, expect, it } from "vitest";
import { hypot } from "../../ink/outline";
import { hypotCases } from "../../ink/hypotCases";

describe("stroke outline in the browser engine", () => {
  it("computes hypot with the bits of Math.hypot", () => {
    let differing = 0;
    for (const [a, b] of hypotCases(300_000)) if (!Object.is(hypot(a, b), Math.hypot(a, b))) differing++;
    expect(differing).toBe(0);
  });
});
