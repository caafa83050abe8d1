// The outline of a stroke: a variable-width ribbon along the smoothed path with
// round caps and fans at reversals, as one closed polygon. Pure and hot: it runs
// for every stroke on every repaint, so it works on scalars and allocates only
// its results. Every step keeps the exact order of double operations so that
// the same input gives bit-identical polygons everywhere.

export interface Vec {
  x: number;
  y: number;
}

/** An input point; `p` is the pressure and may be absent. */
export interface InputPoint {
  x: number;
  y: number;
  p?: number;
}

export interface Sample {
  point: Vec;
  pressure: number;
  /** Unit vector back to the previous sample (against the direction of travel). */
  vector: Vec;
  distance: number;
  runningLength: number;
}

export type Easing = (t: number) => number;

export interface StrokeEnd {
  cap?: boolean;
  /** Absent or false: none; true: over max(size, total length); a number: over that length. */
  taper?: boolean | number;
  easing?: Easing;
}

export interface OutlineOptions {
  size?: number;
  thinning?: number;
  smoothing?: number;
  streamline?: number;
  simulatePressure?: boolean;
  easing?: Easing;
  start?: StrokeEnd;
  end?: StrokeEnd;
  last?: boolean;
}

/** The half-turn of caps and corners: a hair more than π. */
export const THETA = Math.PI + 0.0001;

const STEP_13 = 1 / 13;
const STEP_29 = 1 / 29;
const END_MARGIN = 3;
const MIN_RADIUS = 0.01;
const PRESSURE_RATE = 0.275;
const FIRST_PRESSURE = 0.25;
const DEFAULT_PRESSURE = 0.5;

// The angles of fans and caps are the same for every stroke: the loops below
// accumulate their steps exactly as the outline's loops would, so the tables
// hold the very values those loops would compute, and their lengths are the
// loop counts (14 fan points, 13 dot and start-cap points, 29 end-cap points).
function angleTable(first: number, step: number, within: (s: number) => boolean, turn: number) {
  const sin: number[] = [];
  const cos: number[] = [];
  for (let s = first; within(s); s += step) {
    sin.push(Math.sin(turn * s));
    cos.push(Math.cos(turn * s));
  }
  return { sin: Float64Array.from(sin), cos: Float64Array.from(cos) };
}
function negatedAngleTable(first: number, step: number, within: (s: number) => boolean, turn: number) {
  const sin: number[] = [];
  const cos: number[] = [];
  for (let s = first; within(s); s += step) {
    sin.push(Math.sin(turn * -s));
    cos.push(Math.cos(turn * -s));
  }
  return { sin: Float64Array.from(sin), cos: Float64Array.from(cos) };
}
const upToOne = (s: number) => s <= 1;
const belowOne = (s: number) => s < 1;
const FAN = angleTable(0, STEP_13, upToOne, THETA);
const FAN_BACK = negatedAngleTable(0, STEP_13, upToOne, THETA);
const START_CAP = angleTable(STEP_13, STEP_13, upToOne, THETA);
const DOT = angleTable(STEP_13, STEP_13, upToOne, THETA * 2);
const END_CAP = angleTable(STEP_29, STEP_29, belowOne, THETA * 3);

/** Loop counts of the fan, dot, start cap and end cap. */
export const ARC_POINTS = { fan: FAN.sin.length, dot: DOT.sin.length, startCap: START_CAP.sin.length, endCap: END_CAP.sin.length };

const identity: Easing = (t) => t;
const easeStart: Easing = (t) => t * (2 - t);
const easeEnd: Easing = (t) => (t - 1) * (t - 1) * (t - 1) + 1;

/**
 * hypot(a, b) as Math.hypot computes it for two arguments: both scaled by the
 * larger magnitude, squared and summed (a two-term compensated sum rounds once),
 * square-rooted and scaled back. Written out it gives the same bits from
 * correctly rounded operations only, and is many times faster than the
 * variadic built-in, which dominated this function's time.
 */
export function hypot(a: number, b: number): number {
  const x = Math.abs(a);
  const y = Math.abs(b);
  if (x === Infinity || y === Infinity) return Infinity;
  if (x !== x || y !== y) return NaN;
  const m = x >= y ? x : y;
  if (m === 0) return 0;
  const r = (x >= y ? y : x) / m;
  return Math.sqrt(1 + r * r) * m;
}

function hasPressure(p: number | undefined): p is number {
  return typeof p === "number" && p >= 0;
}

function simulated(previous: number, distance: number, size: number): number {
  const sp = Math.min(1, distance / size);
  const rp = Math.min(1, 1 - sp);
  return Math.min(1, previous + (rp - previous) * (sp * PRESSURE_RATE));
}

function taperLength(taper: boolean | number | undefined, size: number, total: number): number {
  if (taper === undefined || taper === false) return 0;
  if (taper === true) return Math.max(size, total);
  return taper;
}

/**
 * Stage 1: smoothed, deduplicated samples with direction and running length.
 * Coordinates are multiplied by `scale` as they are read, which is the same as
 * passing scaled points (page fractions × 1000 = page units).
 */
export function sampleStroke(points: readonly InputPoint[], options: OutlineOptions = {}, scale = 1): Sample[] {
  const samples: Sample[] = [];
  const count = points.length;
  if (count === 0) return samples;
  const streamline = options.streamline ?? 0.5;
  const size = options.size ?? 16;
  const last = options.last ?? false;
  const t = 0.15 + (1 - streamline) * 0.85;

  const first = points[0];
  const fx = first.x * scale;
  const fy = first.y * scale;
  const fp = first.p;

  // Inputs of one and two points are expanded; the rest are read in place.
  let xs: number[] | null = null;
  let ys: number[] | null = null;
  let ps: (number | undefined)[] | null = null;
  let n = count;
  if (count === 2) {
    const sx = points[1].x * scale;
    const sy = points[1].y * scale;
    xs = [fx];
    ys = [fy];
    ps = [fp];
    for (let k = 1; k <= 4; k++) {
      const f = k / 4;
      xs.push(fx + (sx - fx) * f);
      ys.push(fy + (sy - fy) * f);
      ps.push(undefined);
    }
    n = 5;
  } else if (count === 1) {
    xs = [fx, fx + 1];
    ys = [fy, fy + 1];
    ps = [fp, fp];
    n = 2;
  }

  let previous: Sample = {
    point: { x: fx, y: fy },
    pressure: hasPressure(fp) ? fp : FIRST_PRESSURE,
    vector: { x: 1, y: 1 },
    distance: 0,
    runningLength: 0,
  };
  samples.push(previous);
  let running = 0;
  let reached = false;
  const lastIndex = n - 1;

  for (let i = 1; i <= lastIndex; i++) {
    let qx: number;
    let qy: number;
    let qp: number | undefined;
    if (xs !== null) {
      qx = xs[i];
      qy = ys![i];
      qp = ps![i];
    } else {
      const q = points[i];
      qx = q.x * scale;
      qy = q.y * scale;
      qp = q.p;
    }
    const px = previous.point.x;
    const py = previous.point.y;
    let cx: number;
    let cy: number;
    if (last && i === lastIndex) {
      cx = qx;
      cy = qy;
    } else {
      cx = px + (qx - px) * t;
      cy = py + (qy - py) * t;
    }
    if (cx === px && cy === py) continue;
    const d = hypot(cy - py, cx - px);
    running = running + d;
    if (i < lastIndex && !reached) {
      if (running < size) continue;
      reached = true;
    }
    const vx = px - cx;
    const vy = py - cy;
    const vl = hypot(vx, vy);
    previous = {
      point: { x: cx, y: cy },
      pressure: hasPressure(qp) ? qp : DEFAULT_PRESSURE,
      vector: { x: vx / vl, y: vy / vl },
      distance: d,
      runningLength: running,
    };
    samples.push(previous);
  }

  const v = samples.length > 1 ? samples[1].vector : { x: 0, y: 0 };
  samples[0].vector = { x: v.x, y: v.y };
  return samples;
}

function dot(out: Vec[], cx: number, cy: number, radius: number): Vec[] {
  // start = project(C, unit(perp(sub(C, add(C, (1, 1))))), −radius)
  const ax = cx - (cx + 1);
  const ay = cy - (cy + 1);
  const qx = ay;
  const qy = -ax;
  const ql = hypot(qx, qy);
  const ux = qx / ql;
  const uy = qy / ql;
  const k = -radius;
  const sx = cx + ux * k;
  const sy = cy + uy * k;
  const dx = sx - cx;
  const dy = sy - cy;
  const { sin, cos } = DOT;
  for (let k = 0; k < sin.length; k++) {
    const sn = sin[k];
    const cs = cos[k];
    out.push({ x: dx * cs - dy * sn + cx, y: dx * sn + dy * cs + cy });
  }
  return out;
}

/** Stage 2: the polygon of left side, end cap, right side reversed, start cap. */
export function buildOutline(samples: readonly Sample[], options: OutlineOptions = {}): Vec[] {
  const size = options.size ?? 16;
  const count = samples.length;
  if (count === 0 || size <= 0) return [];
  const thinning = options.thinning ?? 0.5;
  const smoothing = options.smoothing ?? 0.5;
  const simulate = options.simulatePressure ?? true;
  const easing = options.easing ?? identity;
  const last = options.last ?? false;
  const start = options.start ?? {};
  const end = options.end ?? {};
  const startCap = start.cap ?? true;
  const endCap = end.cap ?? true;
  const startEasing = start.easing ?? easeStart;
  const endEasing = end.easing ?? easeEnd;

  const lastSample = samples[count - 1];
  const total = lastSample.runningLength;
  const taperStart = taperLength(start.taper, size, total);
  const taperEnd = taperLength(end.taper, size, total);
  const md = size * smoothing;
  const minDistance = md * md;

  let previousPressure = samples[0].pressure;
  {
    let acc = samples[0].pressure;
    const upTo = Math.min(10, count);
    for (let i = 0; i < upTo; i++) {
      const s = samples[i];
      const p = simulate ? simulated(acc, s.distance, size) : s.pressure;
      acc = (acc + p) / 2;
    }
    previousPressure = acc;
  }

  let r = size * easing(0.5 - thinning * (0.5 - lastSample.pressure));
  let firstRadius = -1;
  let haveFirstRadius = false;
  let pvx = samples[0].vector.x;
  let pvy = samples[0].vector.y;
  let plx = samples[0].point.x;
  let ply = samples[0].point.y;
  let prx = plx;
  let pry = ply;
  let previousWasCorner = false;
  const left: Vec[] = [];
  const right: Vec[] = [];

  for (let i = 0; i < count; i++) {
    const sample = samples[i];
    const isLast = i === count - 1;
    const L = sample.runningLength;
    if (!isLast && total - L < END_MARGIN) continue;
    const Px = sample.point.x;
    const Py = sample.point.y;
    const Vx = sample.vector.x;
    const Vy = sample.vector.y;
    let p = sample.pressure;

    if (thinning !== 0) {
      if (simulate) p = simulated(previousPressure, sample.distance, size);
      r = size * easing(0.5 - thinning * (0.5 - p));
    } else {
      r = size / 2;
    }
    if (!haveFirstRadius) {
      firstRadius = r;
      haveFirstRadius = true;
    }
    const ts = L < taperStart ? startEasing(L / taperStart) : 1;
    const te = total - L < taperEnd ? endEasing((total - L) / taperEnd) : 1;
    r = Math.max(MIN_RADIUS, r * Math.min(ts, te));

    let nvx = Vx;
    let nvy = Vy;
    let nextDot = 1;
    if (!isLast) {
      const nv = samples[i + 1].vector;
      nvx = nv.x;
      nvy = nv.y;
      nextDot = Vx * nvx + Vy * nvy;
    }
    const prevDot = Vx * pvx + Vy * pvy;
    const isCorner = prevDot < 0 && !previousWasCorner;
    const nextIsCorner = nextDot < 0;

    if (isCorner || nextIsCorner) {
      // side = scale(perp(previousVector), r)
      const sdx = pvy * r;
      const sdy = -pvx * r;
      const lx = Px - sdx;
      const ly = Py - sdy;
      const rx = Px + sdx;
      const ry = Py + sdy;
      const ldx = lx - Px;
      const ldy = ly - Py;
      const rdx = rx - Px;
      const rdy = ry - Py;
      for (let k = 0; k < FAN.sin.length; k++) {
        let sn = FAN.sin[k];
        let cs = FAN.cos[k];
        left.push({ x: ldx * cs - ldy * sn + Px, y: ldx * sn + ldy * cs + Py });
        sn = FAN_BACK.sin[k];
        cs = FAN_BACK.cos[k];
        right.push({ x: rdx * cs - rdy * sn + Px, y: rdx * sn + rdy * cs + Py });
      }
      const lastLeft = left[left.length - 1];
      const lastRight = right[right.length - 1];
      plx = lastLeft.x;
      ply = lastLeft.y;
      prx = lastRight.x;
      pry = lastRight.y;
      if (nextIsCorner) previousWasCorner = true;
      continue;
    }

    previousWasCorner = false;
    if (isLast) {
      const sdx = Vy * r;
      const sdy = -Vx * r;
      left.push({ x: Px - sdx, y: Py - sdy });
      right.push({ x: Px + sdx, y: Py + sdy });
      continue;
    }
    // side = scale(perp(lerp(nextVector, V, nextDot)), r); not re-normalised.
    const ix = nvx + (Vx - nvx) * nextDot;
    const iy = nvy + (Vy - nvy) * nextDot;
    const sdx = iy * r;
    const sdy = -ix * r;
    const lx = Px - sdx;
    const ly = Py - sdy;
    let dx = plx - lx;
    let dy = ply - ly;
    if (i <= 1 || dx * dx + dy * dy > minDistance) {
      left.push({ x: lx, y: ly });
      plx = lx;
      ply = ly;
    }
    const rx = Px + sdx;
    const ry = Py + sdy;
    dx = prx - rx;
    dy = pry - ry;
    if (i <= 1 || dx * dx + dy * dy > minDistance) {
      right.push({ x: rx, y: ry });
      prx = rx;
      pry = ry;
    }
    previousPressure = p;
    pvx = Vx;
    pvy = Vy;
  }

  const fpx = samples[0].point.x;
  const fpy = samples[0].point.y;

  if (count === 1) {
    if ((taperStart === 0 && taperEnd === 0) || last) {
      return dot([], fpx, fpy, firstRadius === 0 ? r : firstRadius);
    }
    for (let i = right.length - 1; i >= 0; i--) left.push(right[i]);
    return left;
  }

  const lpx = lastSample.point.x;
  const lpy = lastSample.point.y;
  // The left side becomes the result; the end cap, the reversed right side and
  // the start cap follow it.
  const out = left;
  const l0x = left[0].x;
  const l0y = left[0].y;
  const r0x = right[0].x;
  const r0y = right[0].y;

  // D = perp(neg(last vector)): the direction of travel turned by a quarter.
  const nx = -lastSample.vector.x;
  const ny = -lastSample.vector.y;
  const Dx = ny;
  const Dy = -nx;
  if (taperEnd !== 0) {
    out.push({ x: lpx, y: lpy });
  } else if (endCap) {
    const ax = lpx + Dx * r;
    const ay = lpy + Dy * r;
    const dx = ax - lpx;
    const dy = ay - lpy;
    const { sin, cos } = END_CAP;
    for (let k = 0; k < sin.length; k++) {
      const sn = sin[k];
      const cs = cos[k];
      out.push({ x: dx * cs - dy * sn + lpx, y: dx * sn + dy * cs + lpy });
    }
  } else {
    const r99 = r * 0.99;
    out.push({ x: lpx + Dx * r, y: lpy + Dy * r });
    out.push({ x: lpx + Dx * r99, y: lpy + Dy * r99 });
    out.push({ x: lpx - Dx * r99, y: lpy - Dy * r99 });
    out.push({ x: lpx - Dx * r, y: lpy - Dy * r });
  }

  for (let i = right.length - 1; i >= 0; i--) out.push(right[i]);

  if (taperStart === 0) {
    if (startCap) {
      const dx = r0x - fpx;
      const dy = r0y - fpy;
      const { sin, cos } = START_CAP;
      for (let k = 0; k < sin.length; k++) {
        const sn = sin[k];
        const cs = cos[k];
        out.push({ x: dx * cs - dy * sn + fpx, y: dx * sn + dy * cs + fpy });
      }
    } else {
      const ux = l0x - r0x;
      const uy = l0y - r0y;
      out.push({ x: fpx - ux * 0.5, y: fpy - uy * 0.5 });
      out.push({ x: fpx - ux * 0.51, y: fpy - uy * 0.51 });
      out.push({ x: fpx + ux * 0.51, y: fpy + uy * 0.51 });
      out.push({ x: fpx + ux * 0.5, y: fpy + uy * 0.5 });
    }
  }
  return out;
}

/** The closed outline polygon of a stroke; the last vertex is not repeated. */
export function outlineStroke(points: readonly InputPoint[], options: OutlineOptions = {}, scale = 1): Vec[] {
  return buildOutline(sampleStroke(points, options, scale), options);
}
