// Start-up of the real executable: time from process start to the entry
// document's load event and to the shelf showing its (empty) book list, and
// resident memory once loaded (host and the web view's helper processes).
// A plain start, as a user's, is timed from the spawn to the page's "shelf
// shown" console line; the same under WebKitWebDriver adds the driver's
// session set-up before the page loads.
// A plain start with an installed UI update beside one with the built-in UI.
// Run with `./dev bench`; PENNARK_BIN picks another build to compare.
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "vitest";
import { descendantsOf, freshDataHome, hostProcessName, installBuild, launchApp, releaseBinary } from "../ui/tests/e2e/harness";
import { comm, statusKb } from "./processMemory";

const clockTicks = 100; // USER_HZ on Linux

// The boot time from the uptime clock (10 ms steps), which process start
// times count from; /proc/stat's "btime" is whole seconds and put every figure
// off by up to a second.
function bootTimeMs(): number {
  const uptime = Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]);
  return Date.now() - uptime * 1000;
}

function startTimeMs(pid: number): number {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return bootTimeMs() + (Number(fields[19]) / clockTicks) * 1000;
}

// The host this run's driver started: other runs on the machine may have theirs.
function hostPid(candidates: number[]): number {
  for (const pid of candidates) {
    try {
      if (comm(pid) === hostProcessName) return pid;
    } catch {
      // The process went away while we looked.
    }
  }
  throw new Error("no pennark process");
}

// Starts the host as a user would and answers the epoch time of its "shelf
// shown" line (the page's own clock), or fails after 20 s.
function plainStart(dataHome: string): Promise<{ spawnedAt: number; shownAt: number }> {
  return new Promise((resolve, reject) => {
    const spawnedAt = Date.now();
    const child = spawn(releaseBinary, [], {
      env: {
        ...process.env,
        PENNARK_CONSOLE: "1",
        XDG_DATA_HOME: join(dataHome, "data"),
        XDG_CACHE_HOME: join(dataHome, "cache"),
      },
      stdio: ["ignore", "pipe", "pipe"],
      detached: true,
    });
    let seen = "";
    const timer = setTimeout(() => finish(new Error("no shelf shown within 20 s:\n" + seen)), 20_000);
    const finish = (outcome: Error | number) => {
      clearTimeout(timer);
      // The whole group: the web view's helper processes end with it.
      try {
        process.kill(-child.pid!, "SIGKILL");
      } catch {
        // Already gone.
      }
      child.once("exit", () => (typeof outcome === "number" ? resolve({ spawnedAt, shownAt: outcome }) : reject(outcome)));
    };
    const look = (chunk: Buffer) => {
      seen += chunk.toString();
      const found = /pennark: shelf shown (\d+)/.exec(seen);
      if (found) finish(Number(found[1]));
    };
    child.stdout!.on("data", look);
    child.stderr!.on("data", look);
  });
}

function spread(values: number[]): string {
  const sorted = [...values].sort((a, b) => a - b);
  return `median ${sorted[Math.floor(sorted.length / 2)]} ms (${sorted[0]}–${sorted[sorted.length - 1]})`;
}

describe("start-up", () => {
  it("prints start → shelf shown of a plain start, first and later", async () => {
    const first: number[] = [];
    const later: number[] = [];
    for (let run = 0; run < 7; run++) {
      const home = freshDataHome();
      const a = await plainStart(home);
      first.push(a.shownAt - a.spawnedAt);
      const b = await plainStart(home);
      later.push(b.shownAt - b.spawnedAt);
    }
    console.log(`plain start → shelf shown: new profile ${spread(first)}; existing profile ${spread(later)}`);
  });

  it("prints start → shelf shown with and without an installed UI", async () => {
    const builtIn: number[] = [];
    const installed: number[] = [];
    // Alternated, so both see the same machine; each profile has been started once.
    for (let run = 0; run < 7; run++) {
      const plain = freshDataHome();
      await plainStart(plain);
      const a = await plainStart(plain);
      builtIn.push(a.shownAt - a.spawnedAt);
      // The built-in files as an update of their own: every one is read and hashed at start.
      const patched = freshDataHome();
      installBuild(patched, 13);
      await plainStart(patched);
      const b = await plainStart(patched);
      installed.push(b.shownAt - b.spawnedAt);
    }
    console.log(`plain start → shelf shown: built-in UI ${spread(builtIn)}; installed UI ${spread(installed)}`);
  });

  it("prints time to load and resident memory under WebDriver", async () => {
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
          return { origin: performance.timeOrigin, response: n.responseEnd, interactive: n.domInteractive, load: n.loadEventStart };`);
        const shelfAt = await app.waitFor<number | null>(
          "const m = performance.getEntriesByName('pennark:shelf-shown')[0]; return m ? performance.timeOrigin + m.startTime : null;",
          (t) => t !== null,
        );
        await new Promise((r) => setTimeout(r, 1000));
        const pid = hostPid(app.processes());
        const startedAt = startTimeMs(pid);
        const host = statusKb(pid, "VmRSS");
        const helpers = descendantsOf(pid).map((c) => ({ name: comm(c), kb: statusKb(c, "VmRSS") }));
        const total = host + helpers.reduce((s, h) => s + h.kb, 0);
        console.log(
          `run ${run}: start→load ${(loadAt - startedAt).toFixed(0)} ms, start→shelf shown ${(shelfAt! - startedAt).toFixed(0)} ms ` +
            `(start→navigation ${(phases.origin - startedAt).toFixed(0)}, then entry document ${phases.response.toFixed(0)}, ` +
            `load ${phases.load.toFixed(0)}); RSS host ${(host / 1024).toFixed(1)} MiB, ` +
            helpers.map((h) => `${h.name} ${(h.kb / 1024).toFixed(1)} MiB`).join(", ") +
            `; total ${(total / 1024).toFixed(1)} MiB`,
        );
      } finally {
        await app.close();
      }
    }
  });
});
