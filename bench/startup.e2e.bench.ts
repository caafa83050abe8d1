// Start-up of the real executable: time from process start to the entry
// document's load event and to the shelf showing its (empty) book list, and
// resident memory once loaded (host and the web view's helper processes).
// Run with `./dev bench`; PENNARK_BIN picks another build to compare.
import { readFileSync, readdirSync } from "node:fs";
import { describe, it } from "vitest";
import { freshDataHome, launchApp } from "../ui/tests/e2e/harness";

const clockTicks = 100; // USER_HZ on Linux

function bootTimeMs(): number {
  const line = readFileSync("/proc/stat", "utf8").split("\n").find((l) => l.startsWith("btime "))!;
  return Number(line.split(" ")[1]) * 1000;
}

function startTimeMs(pid: number): number {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return bootTimeMs() + (Number(fields[19]) / clockTicks) * 1000;
}

function rssKb(pid: number): number {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0);
}

function children(pid: number): number[] {
  const out: number[] = [];
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    const text = readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim();
    if (text) out.push(...text.split(/\s+/).map(Number));
  }
  return out.flatMap((c) => [c, ...children(c)]);
}

function commandOf(pid: number): string {
  return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
}

// The host this run's driver started: other runs on the machine may have theirs.
function hostPid(candidates: number[]): number {
  for (const pid of candidates) {
    try {
      if (commandOf(pid) === "pennark") return pid;
    } catch {
      // The process went away while we looked.
    }
  }
  throw new Error("no pennark process");
}

describe("start-up", () => {
  it("prints time to load and resident memory", async () => {
    const runs = 5;
    for (let run = 1; run <= runs; run++) {
      const app = await launchApp({ dataHome: freshDataHome() });
      try {
        await app.waitFor<string>("return document.readyState", (s) => s === "complete");
        const loadAt = await app.execute<number>(
          "const n = performance.getEntriesByType('navigation')[0]; return performance.timeOrigin + n.loadEventStart;",
        );
        // Where the time goes inside the page, from its navigation start.
        const phases = await app.execute<Record<string, number>>(`
          const n = performance.getEntriesByType('navigation')[0];
          const script = performance.getEntriesByType('resource').find((r) => /assets\\/index-.*\\.js$/.test(r.name));
          return { origin: performance.timeOrigin, response: n.responseEnd, script: script ? script.responseEnd : 0,
                   interactive: n.domInteractive, load: n.loadEventStart };`);
        const shelfAt = await app.waitFor<number | null>(
          "const m = performance.getEntriesByName('pennark:shelf-shown')[0]; return m ? performance.timeOrigin + m.startTime : null;",
          (t) => t !== null,
        );
        await new Promise((r) => setTimeout(r, 1000));
        const pid = hostPid(app.processes());
        const startedAt = startTimeMs(pid);
        const host = rssKb(pid);
        const helpers = children(pid).map((c) => ({ name: commandOf(c), kb: rssKb(c) }));
        const total = host + helpers.reduce((s, h) => s + h.kb, 0);
        console.log(
          `run ${run}: start→load ${(loadAt - startedAt).toFixed(0)} ms, start→shelf shown ${(shelfAt! - startedAt).toFixed(0)} ms ` +
            `(start→navigation ${(phases.origin - startedAt).toFixed(0)}, then entry document ${phases.response.toFixed(0)}, ` +
            `app script ${phases.script.toFixed(0)}, load ${phases.load.toFixed(0)}); RSS host ${(host / 1024).toFixed(1)} MiB, ` +
            helpers.map((h) => `${h.name} ${(h.kb / 1024).toFixed(1)} MiB`).join(", ") +
            `; total ${(total / 1024).toFixed(1)} MiB`,
        );
      } finally {
        await app.close();
      }
    }
  });
});
