// Start-up of the real executable: time from process start to the entry
// document's load event, and resident memory once loaded (host and the web
// view's helper processes). Run with `./dev bench`.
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

function hostPid(): number {
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (commandOf(Number(entry)) === "pennark") return Number(entry);
    } catch {
      // The process went away while we looked.
    }
  }
  throw new Error("no pennark process");
}

describe("start-up", () => {
  it("prints time to load and resident memory", async () => {
    const runs = 3;
    for (let run = 1; run <= runs; run++) {
      const app = await launchApp({ dataHome: freshDataHome() });
      try {
        await app.waitFor<string>("return document.readyState", (s) => s === "complete");
        const loadAt = await app.execute<number>(
          "const n = performance.getEntriesByType('navigation')[0]; return performance.timeOrigin + n.loadEventStart;",
        );
        await new Promise((r) => setTimeout(r, 1000));
        const pid = hostPid();
        const startedAt = startTimeMs(pid);
        const host = rssKb(pid);
        const helpers = children(pid).map((c) => ({ name: commandOf(c), kb: rssKb(c) }));
        const total = host + helpers.reduce((s, h) => s + h.kb, 0);
        console.log(
          `run ${run}: start→load ${(loadAt - startedAt).toFixed(0)} ms; RSS host ${(host / 1024).toFixed(1)} MiB, ` +
            helpers.map((h) => `${h.name} ${(h.kb / 1024).toFixed(1)} MiB`).join(", ") +
            `; total ${(total / 1024).toFixed(1)} MiB`,
        );
      } finally {
        await app.close();
      }
    }
  });
});
