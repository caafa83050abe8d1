// Node-side memory sampling of the benchmark browser: resident memory of
// every Chromium process below this one, read from /proc while the page
// works, so the page's own event loop does not decide when samples are taken.
import { readFileSync, readdirSync } from "node:fs";

interface Proc {
  pid: number;
  renderer: boolean;
  rssKb: number;
}

function processes(): Proc[] {
  const parent = new Map<number, number>();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // Gone while listing.
    }
  }
  const below = new Set<number>([process.pid]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const [pid, ppid] of parent) {
      if (!below.has(pid) && below.has(ppid)) {
        below.add(pid);
        grew = true;
      }
    }
  }
  below.delete(process.pid);
  const found: Proc[] = [];
  for (const pid of below) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, "utf8");
      if (!/chrom/i.test(cmd)) continue;
      const rss = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] ?? 0);
      found.push({ pid, renderer: cmd.includes("--type=renderer"), rssKb: rss });
    } catch {
      // Gone while reading.
    }
  }
  return found;
}

declare module "vitest/browser" {
  interface BrowserCommands {
    startMemorySampling: () => Promise<void>;
    stopMemorySampling: () => Promise<MemoryFigures>;
  }
}

export interface MemoryFigures {
  /** The renderer that grew most: its resident memory before and at its peak. */
  rendererBaseKb: number;
  rendererPeakKb: number;
  /** All Chromium processes together (the browser process holds blob data). */
  totalBaseKb: number;
  totalPeakKb: number;
}

let timer: ReturnType<typeof setInterval> | undefined;
let base = new Map<number, number>();
let peak = new Map<number, number>();
let renderers = new Set<number>();
let totalBase = 0;
let totalPeak = 0;

function sample() {
  const now = processes();
  let total = 0;
  for (const p of now) {
    total += p.rssKb;
    if (p.renderer) renderers.add(p.pid);
    if (!base.has(p.pid)) base.set(p.pid, p.rssKb);
    peak.set(p.pid, Math.max(peak.get(p.pid) ?? 0, p.rssKb));
  }
  totalPeak = Math.max(totalPeak, total);
  return total;
}

export function startSampling(): void {
  stopSampling();
  base = new Map();
  peak = new Map();
  renderers = new Set();
  totalPeak = 0;
  totalBase = sample();
  timer = setInterval(sample, 20);
}

export function stopSampling(): MemoryFigures {
  if (timer) clearInterval(timer);
  timer = undefined;
  sample();
  let best = { base: 0, peak: 0 };
  for (const pid of renderers) {
    const b = base.get(pid) ?? 0;
    const p = peak.get(pid) ?? 0;
    if (p - b > best.peak - best.base) best = { base: b, peak: p };
  }
  return { rendererBaseKb: best.base, rendererPeakKb: best.peak, totalBaseKb: totalBase, totalPeakKb: totalPeak };
}
