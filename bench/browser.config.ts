// Runs every browser benchmark (bench/*.browser.bench.ts[x]) in headless
// Chromium with React's production build, as the shipped UI uses it:
//   npx vitest run --config bench/browser.config.ts [bench/NAME.browser.bench.ts]
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { playwright } from "@vitest/browser-playwright";
import { chromiumArgs, chromiumPath } from "../tools/chromium.ts";
import { pdfjsResources } from "../tools/pdfjsResources.ts";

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
      provider: playwright({ launchOptions: { executablePath: chromiumPath(), args: chromiumArgs } }),
      instances: [{ browser: "chromium" }],
    },
  },
});
