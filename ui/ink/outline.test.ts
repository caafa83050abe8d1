import { describe, expect, it } from "vitest";
import { hypotCases } from "./hypotCases";
import { ARC_POINTS, THETA, buildOutline, hypot, outlineStroke, sampleStroke, type InputPoint, type Sample, type Vec } from "./outline";

const line = (...xs: number[]): InputPoint[] => xs.map((x) => ({ x, y: 0 }));
const distance = (a: Vec, b: Vec) => Math.hypot(a.x - b.x, a.y - b.y);
const angle = (p: Vec, c: Vec) => Math.atan2(p.y - c.y, p.x - c.x);

function expectOnCircle(points: Vec[], centre: Vec, radius: number) {
  for (const p of points) expect(distance(p, centre)).toBeCloseTo(radius, 9);
}

/** Angle from a to b turned the positive way, in 0 … 2π. */
function turn(a: number, b: number) {
  const d = (b - a) % (2 * Math.PI);
  return d < 0 ? d + 2 * Math.PI : d;
}

describe("hypot", () => {
  it("gives the bits of Math.hypot", () => {
    let differing = 0;
    for (const [a, b] of hypotCases(300_000)) if (!Object.is(hypot(a, b), Math.hypot(a, b))) differing++;
    expect(differing).toBe(0);
  });
});

describe("sampleStroke", () => {
  it("returns nothing for no points", () => {
    expect(sampleStroke([])).toEqual([]);
    expect(outlineStroke([])).toEqual([]);
  });

  it("expands two points to five; the inserted ones carry pressure 0.5", () => {
    // streamline 0 puts each sample on its input point (t = 1).
    const samples = sampleStroke(
      [
        { x: 0, y: 0, p: 0.9 },
        { x: 40, y: 0, p: 0.9 },
      ],
      { streamline: 0, size: 16 },
    );
    // Inputs 0, 10, 20, 30, 40. At 10 the running length 10 is below the size
    // and the point is dropped; 20 is measured from the unchanged sample at 0,
    // so the running length is 10 + 20 = 30, not the path length 20.
    expect(samples.map((s) => [s.point.x, s.pressure, s.distance, s.runningLength])).toEqual([
      [0, 0.9, 0, 0],
      [20, 0.5, 20, 30],
      [30, 0.5, 10, 40],
      [40, 0.5, 10, 50],
    ]);
    for (const s of samples) expect(s.vector).toEqual({ x: -1, y: 0 });
  });

  it("adds (x + 1, y + 1) to a single point and lags it by the streamline factor", () => {
    const samples = sampleStroke([{ x: 5, y: 5, p: 0.7 }]);
    // t = 0.15 + 0.5 × 0.85 = 0.575, so the second sample is 0.575 of the way to (6, 6).
    expect(samples).toHaveLength(2);
    expect(samples[0]).toMatchObject({ point: { x: 5, y: 5 }, pressure: 0.7, distance: 0, runningLength: 0 });
    expect(samples[1].point).toEqual({ x: 5 + 0.575, y: 5 + 0.575 });
    expect(samples[1].pressure).toBe(0.7);
    expect(samples[1].distance).toBe(Math.hypot(5.575 - 5, 5.575 - 5));
    expect(samples[1].vector.x).toBeCloseTo(-Math.SQRT1_2, 15);
    expect(samples[0].vector).toEqual(samples[1].vector);
    // With `last` the final input point is taken exactly.
    expect(sampleStroke([{ x: 5, y: 5 }], { last: true })[1].point).toEqual({ x: 6, y: 6 });
  });

  it("gives missing or negative pressures their defaults: 0.25 first, 0.5 after", () => {
    const samples = sampleStroke([{ x: 0, y: 0, p: -1 }, { x: 20, y: 0 }, { x: 40, y: 0, p: Number.NaN }], {
      streamline: 0,
      size: 1,
    });
    expect(samples.map((s) => s.pressure)).toEqual([0.25, 0.5, 0.5]);
  });

  it("keeps one sample with vector (0, 0) when all points are identical", () => {
    const samples = sampleStroke([
      { x: 3, y: 4 },
      { x: 3, y: 4 },
      { x: 3, y: 4 },
    ]);
    expect(samples).toEqual([{ point: { x: 3, y: 4 }, pressure: 0.25, vector: { x: 0, y: 0 }, distance: 0, runningLength: 0 }]);
  });

  it("reads coordinates multiplied by the scale", () => {
    const points: InputPoint[] = [
      { x: 0.1, y: 0.2, p: 0.4 },
      { x: 0.13, y: 0.25, p: 0.6 },
      { x: 0.2, y: 0.31, p: 0.5 },
    ];
    const scaled = points.map((p) => ({ x: p.x * 1000, y: p.y * 1000, p: p.p }));
    expect(sampleStroke(points, { size: 3 }, 1000)).toEqual(sampleStroke(scaled, { size: 3 }));
  });
});

describe("buildOutline", () => {
  it("draws nothing for no samples or a size of zero or less", () => {
    const samples = sampleStroke(line(0, 10, 20, 30), { streamline: 0 });
    expect(buildOutline([])).toEqual([]);
    expect(buildOutline(samples, { size: 0 })).toEqual([]);
    expect(buildOutline(samples, { size: -2 })).toEqual([]);
  });

  describe("identical points make the 13-point dot", () => {
    const same = (p?: number) => [0, 1, 2].map(() => ({ x: 10, y: 10, p }));
    it.each([
      // [thinning, pressure, radius]: radius = size × (0.5 − thinning × (0.5 − p)); the
      // simulation leaves the first pressure unchanged at distance 0.
      ["thinning 0", 0, 0.9, 4],
      ["first pressure 0.8", 0.5, 0.8, 8 * 0.65],
      ["no pressure (0.25)", 0.5, undefined, 3],
    ])("%s", (_name, thinning, pressure, radius) => {
      const dot = outlineStroke(same(pressure), { size: 8, thinning });
      const c = { x: 10, y: 10 };
      expect(dot).toHaveLength(13);
      expectOnCircle(dot, c, radius);
      // The start lies at 45° up-right; the points follow at steps of 2Θ/13.
      const start = -Math.PI / 4;
      dot.forEach((p, k) => expect(turn(start, angle(p, c))).toBeCloseTo(((2 * THETA * (k + 1)) / 13) % (2 * Math.PI), 9));
    });
  });

  it("turns one point into a two-sample capsule with both caps, not the dot", () => {
    const outline = outlineStroke([{ x: 5, y: 5, p: 0.5 }], { size: 4, thinning: 0 });
    // The first sample lies within 3 units of the end and is skipped, so each side has
    // one point: 1 + 29 (end cap) + 1 + 13 (start cap).
    expect(outline).toHaveLength(44);
    const last = { x: 5.575, y: 5.575 };
    expectOnCircle(outline.slice(1, 30), last, 2);
    // The start cap turns right[0], which belongs to the last sample, around the first point.
    const first = { x: 5, y: 5 };
    expectOnCircle(outline.slice(31), first, distance(outline[30], first));
    expect(distance(outline[30], last)).toBeCloseTo(2, 12);
  });

  describe("a stroke shorter than its size is a capsule", () => {
    // Inputs 0, 1, 2, 3 on a line, t = 1: the running length 1, 3 stays below 16, so
    // only the first and the (exact) last point survive.
    const samples = sampleStroke(line(0, 1, 2, 3), { streamline: 0, size: 16, last: true });

    it("keeps the first and the last sample", () => {
      expect(samples.map((s) => [s.point.x, s.runningLength])).toEqual([
        [0, 0],
        [3, 6],
      ]);
    });

    it("has straight sides at the radius and round caps of 29 and 13 points", () => {
      const outline = buildOutline(samples, { size: 16, thinning: 0, last: true });
      expect(outline).toHaveLength(2 + 29 + 2 + 13);
      // Travel is +x, vector (−1, 0); perp gives (0, 1), the left side is P − side.
      expect(outline.slice(0, 2)).toEqual([
        { x: 0, y: -8 },
        { x: 3, y: -8 },
      ]);
      expect(outline.slice(31, 33)).toEqual([
        { x: 3, y: 8 },
        { x: 0, y: 8 },
      ]);
      const endCap = outline.slice(2, 31);
      const startCap = outline.slice(33);
      expectOnCircle(endCap, { x: 3, y: 0 }, 8);
      expectOnCircle(startCap, { x: 0, y: 0 }, 8);
      // The end cap starts from D × r = (−0, −1) × 8 and sweeps three half-turns in
      // steps of 3Θ/29; the start cap turns right[0] = (0, 8) by Θ/13 per point.
      endCap.forEach((p, k) =>
        expect(turn(-Math.PI / 2, angle(p, { x: 3, y: 0 }))).toBeCloseTo(((3 * THETA * (k + 1)) / 29) % (2 * Math.PI), 9),
      );
      startCap.forEach((p, k) => expect(turn(Math.PI / 2, angle(p, { x: 0, y: 0 }))).toBeCloseTo((THETA * (k + 1)) / 13, 9));
      // Bit for bit what rotate(p, c, θ) gives with the accumulated steps.
      const rotate = (p: Vec, c: Vec, a: number) => {
        const sn = Math.sin(a);
        const k = Math.cos(a);
        const dx = p.x - c.x;
        const dy = p.y - c.y;
        return { x: dx * k - dy * sn + c.x, y: dx * sn + dy * k + c.y };
      };
      const expectedStart: Vec[] = [];
      for (let s = 1 / 13; s <= 1; s += 1 / 13) expectedStart.push(rotate({ x: 0, y: 8 }, { x: 0, y: 0 }, THETA * s));
      expect(startCap).toEqual(expectedStart);
      const expectedEnd: Vec[] = [];
      for (let s = 1 / 29; s < 1; s += 1 / 29) expectedEnd.push(rotate({ x: 3 + -0 * 8, y: 0 + -1 * 8 }, { x: 3, y: 0 }, THETA * 3 * s));
      expect(endCap).toEqual(expectedEnd);
      // Θ is a hair more than π, so the start cap ends just past the left side.
      expect(startCap[12].x).toBeGreaterThan(0);
      expect(startCap[12].y).toBeCloseTo(-8, 6);
    });

    it.each([
      ["flat caps", { start: { cap: false }, end: { cap: false } }, 2 + 4 + 2 + 4],
      ["tapered end: one point", { end: { taper: true } }, 2 + 1 + 2 + 13],
      ["tapered start: no cap", { start: { taper: 5 } }, 2 + 29 + 2],
    ])("%s", (_name, options, count) => {
      expect(buildOutline(samples, { size: 16, thinning: 0, ...options })).toHaveLength(count);
    });

    it("places the flat caps at 0.5/0.51 of the start width and r/0.99 r at the end", () => {
      const outline = buildOutline(samples, { size: 16, thinning: 0, start: { cap: false }, end: { cap: false } });
      // u = left[0] − right[0] = (0, −16); D = (−0, −1).
      expect(outline.slice(2, 6)).toEqual([
        { x: 3, y: -8 },
        { x: 3, y: -8 * 0.99 },
        { x: 3, y: 8 * 0.99 },
        { x: 3, y: 8 },
      ]);
      expect(outline.slice(8)).toEqual([
        { x: 0, y: 8 },
        { x: 0, y: 16 * 0.51 },
        { x: 0, y: -16 * 0.51 },
        { x: 0, y: -8 },
      ]);
    });
  });

  it("fans 14 points on each side at a reversal, once", () => {
    // Right to 30, then back to 0. The sample at 30 looks ahead to a reversed vector.
    const samples = sampleStroke(line(0, 10, 20, 30, 20, 10, 0), { streamline: 0, size: 2, last: true });
    expect(samples.map((s) => s.point.x)).toEqual([0, 10, 20, 30, 20, 10, 0]);
    const outline = buildOutline(samples, { size: 2, thinning: 0, smoothing: 0, last: true });
    // Each side: 3 points before the fan, 14 in it, 3 after.
    expect(outline).toHaveLength(20 + 29 + 20 + 13);
    const left = outline.slice(0, 20);
    const right = outline.slice(49, 69).reverse();
    const corner = { x: 30, y: 0 };
    const onCorner = (side: Vec[]) => side.map((p) => Math.abs(distance(p, corner) - 1) < 1e-9);
    // Only the 14 fan points lie on the circle of radius 1 around the turning point.
    expect(onCorner(left).map((b, i) => (b ? i : -1)).filter((i) => i >= 0)).toEqual([3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16]);
    expect(onCorner(right).filter(Boolean)).toHaveLength(14);
    // The fan turns the side point (30, −1) by Θ × s; s = 0 leaves it exact.
    expect(left[3]).toEqual({ x: 30, y: -1 });
    expect(right[3]).toEqual({ x: 30, y: 1 });
    expect(left[16].x).toBeCloseTo(30 + Math.sin(THETA * 0.9999999999999998), 12);
    expect(left[16].y).toBeCloseTo(-Math.cos(THETA * 0.9999999999999998), 12);
    expect(right[16].y).toBeCloseTo(Math.cos(THETA * 0.9999999999999998), 12);
    // After the reversal the sides have swapped.
    expect(left.slice(0, 3).concat(left.slice(17))).toEqual([
      { x: 0, y: -1 },
      { x: 10, y: -1 },
      { x: 20, y: -1 },
      { x: 20, y: 1 },
      { x: 10, y: 1 },
      { x: 0, y: 1 },
    ]);
  });

  it("skips samples within 3 units of the end, except the last", () => {
    const samples = sampleStroke(line(0, 10, 20, 21), { streamline: 0, size: 2, last: true });
    expect(samples.map((s) => s.point.x)).toEqual([0, 10, 20, 21]);
    const outline = buildOutline(samples, { size: 2, thinning: 0, smoothing: 0 });
    expect(outline.slice(0, 3)).toEqual([
      { x: 0, y: -1 },
      { x: 10, y: -1 },
      { x: 21, y: -1 },
    ]);
    expect(outline).toHaveLength(3 + 29 + 3 + 13);
  });

  describe("radius from pressure", () => {
    // Hand-made samples along +x with the given pressures; with the vector (−1, 0) the
    // left side point lies at y = −radius.
    const straight = (pressures: number[]): Sample[] =>
      pressures.map((pressure, i) => ({
        point: { x: i * 10, y: 0 },
        pressure,
        vector: { x: -1, y: 0 },
        distance: i === 0 ? 0 : 10,
        runningLength: i * 10,
      }));
    const leftRadii = (outline: Vec[], n: number) => outline.slice(0, n).map((p) => -p.y);

    it("is constant at size / 2 with thinning 0", () => {
      const outline = buildOutline(straight([0.05, 1, 0.3, 0.9]), { size: 10, thinning: 0, simulatePressure: false });
      expect(leftRadii(outline, 4)).toEqual([5, 5, 5, 5]);
      expect(buildOutline(straight([0.05, 1, 0.3, 0.9]), { size: 10, thinning: 0 })).toEqual(outline);
    });

    it("is 0.19, 0.5 and 0.81 × size for pressures 0, 0.5 and 1 with thinning 0.62", () => {
      const outline = buildOutline(straight([0, 0.5, 1]), { size: 10, thinning: 0.62, simulatePressure: false });
      const radii = leftRadii(outline, 3);
      [1.9, 5, 8.1].forEach((r, i) => expect(radii[i]).toBeCloseTo(r, 12));
    });

    it("applies the easing to the pressure term", () => {
      const outline = buildOutline(straight([1, 1, 1]), { size: 10, thinning: 0.5, simulatePressure: false, easing: (t) => t * t });
      // 10 × easing(0.5 − 0.5 × (0.5 − 1)) = 10 × 0.75²
      expect(leftRadii(outline, 3)).toEqual([5.625, 5.625, 5.625]);
    });

    it("simulates pressure from spacing, seeded by the first ten samples", () => {
      // size 10, distances 0, 10, 10: simulated(prev, 10, 10) has sp = 1, rp = 0, so it
      // is prev − prev × 0.275. Seed: acc = 0.5 → (0.5 + 0.5) / 2 = 0.5 → (0.5 + 0.3625) / 2
      // = 0.43125 → (0.43125 + 0.31265625) / 2 = 0.371953125.
      const samples = straight([0.5, 0.5, 0.5]);
      const seed = 0.371953125;
      const p0 = seed; // distance 0 leaves it unchanged
      const p1 = p0 + (0 - p0) * 0.275;
      const p2 = p1 + (0 - p1) * 0.275;
      const outline = buildOutline(samples, { size: 10, thinning: 0.5 });
      const expected = [p0, p1, p2].map((p) => 10 * (0.5 - 0.5 * (0.5 - p)));
      expect(leftRadii(outline, 3)).toEqual(expected);
    });

    it("never goes below 0.01", () => {
      const outline = buildOutline(straight([0, 0, 0]), { size: 10, thinning: 1, simulatePressure: false });
      expect(leftRadii(outline, 3)).toEqual([0.01, 0.01, 0.01]);
    });
  });

  it("uses the loop counts of the accumulated steps", () => {
    expect(ARC_POINTS).toEqual({ fan: 14, dot: 13, startCap: 13, endCap: 29 });
  });

  it("is deterministic: the same input gives a bit-identical polygon", () => {
    const points: InputPoint[] = [];
    for (let i = 0; i < 300; i++) {
      points.push({ x: 100 + 80 * Math.cos(i / 17) + i * 0.3, y: 200 + 60 * Math.sin(i / 11), p: 0.3 + 0.4 * Math.abs(Math.sin(i / 5)) });
    }
    const options = { size: 3, thinning: 0.62, smoothing: 0.52, streamline: 0.42, last: true };
    const a = outlineStroke(points, options);
    const b = outlineStroke(points.map((p) => ({ ...p })), options);
    expect(a.length).toBeGreaterThan(100);
    expect(b).not.toBe(a);
    expect(b.length).toBe(a.length);
    a.forEach((p, i) => {
      expect(Object.is(p.x, b[i].x) && Object.is(p.y, b[i].y)).toBe(true);
    });
  });
});
