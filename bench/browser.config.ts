// Runs every browser benchmark (bench/*.browser.bench.ts[x]) in headless
// Chromium with React's production build, as the shipped UI uses it:
//   npx vitest run --config bench/browser.config.ts [bench/NAME.browser.bench.ts]
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { playwright } from "@vitest/browser-playwright";
import { chromiumArgs, chromiumPath } from "../tools/chromium.ts";
import { pdfjsResources } from "../tools/pdfjsResources.ts";
import { benchDocuments, documentBytes, popplerTimes } from "./popplerCommands.ts";
import { startSampling, stopSampling } from "./processMemory.ts";

export default defineConfig({
  mode: "production",
  define: { "process.env.NODE_ENV": JSON.stringify("production") },
  plugins: [react(), pdfjsResources()],
  optimizeDeps: { include: ["react", "react-dom/client", "idb", "pdfjs-dist"] },
  test: {
    name: "bench-browser",
    include: ["bench/*.browser.bench.{ts,tsx}"],
    testTimeout: 300_000,
    fileParallelism: false,
    browser: {
      enabled: true,
      headless: true,
      screenshotFailures: false,
      // gc() lets a benchmark start each measurement from a collected heap;
      // without precise memory info, performance.memory is rounded and cached
      // for minutes.
      provider: playwright({
        launchOptions: { executablePath: chromiumPath(), args: [...chromiumArgs, "--js-flags=--expose-gc", "--enable-precise-memory-info"] },
      }),
      instances: [{ browser: "chromium" }],
      // Resident memory of the browser's processes, sampled from outside the page.
      commands: {
        benchDocuments,
        documentBytes,
        popplerTimes,
        startMemorySampling: () => startSampling(),
        stopMemorySampling: () => stopSampling(),
      },
    },
  },
});
