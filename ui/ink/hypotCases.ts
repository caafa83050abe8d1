// Inputs for checking `hypot` against the engine's Math.hypot: special values,
// random bit patterns over the whole double range, and near-equal pairs.
export function* hypotCases(count: number): Generator<[number, number]> {
  const specials = [0, -0, 1, -1, 3, 4, 0.1, Infinity, -Infinity, NaN, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 1e-300, 1e300];
  for (const a of specials) for (const b of specials) yield [a, b];
  const bits = new Float64Array(1);
  const words = new Uint32Array(bits.buffer);
  let seed = 12345;
  const next = () => (seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0);
  const scaled = () => (next() / 2 ** 32 - 0.5) * 10 ** ((next() / 2 ** 32) * 12 - 6);
  for (let i = 0; i < count; i++) {
    words[0] = next();
    words[1] = next();
    const wild = bits[0];
    const a = i % 3 === 0 ? wild : scaled();
    const b = i % 2 === 0 ? a * (1 + (next() / 2 ** 32 - 0.5) * 1e-3) : scaled();
    yield [a, b];
  }
}
