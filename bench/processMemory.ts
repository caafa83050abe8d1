// Node-side memory sampling of the benchmark browser: resident memory of
// every Chromium process below this one, read from /proc while the page
// works, so the page's own event loop does not decide when samples are taken.
import { readFileSync } from "node:fs";
import { descendantsOf } from "../ui/tests/e2e/harness";

/** A "kB" figure of /proc/<pid>/status (VmRSS, VmHWM, …); 0 when it is missing. */
export function statusKb(pid: number, key: string): number {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(new RegExp(`^${key}:\\s+(\\d+)`, "m").exec(status)?.[1] ?? 0);
}

/** The process's command name as the kernel keeps it (at most 15 characters). */
export function comm(pid: number): string {
  return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
}

interface Proc {
  pid: number;
  renderer: boolean;
  rssKb: number;
}

function processes(): Proc[] {
  const found: Proc[] = [];
  for (const pid of descendantsOf(process.pid)) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, "utf8");
      if (!/chrom/i.test(cmd)) continue;
      found.push({ pid, renderer: cmd.includes("--type=renderer"), rssKb: statusKb(pid, "VmRSS") });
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
