// Runs the import benchmark in headless Chromium:
//   npx vitest run --config bench/import.config.ts
import { defineConfig } from "vitest/config";
import { playwright } from "@vitest/browser-playwright";
import { execSync } from "node:child_process";

function chromiumPath(): string {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  try {
    return execSync("command -v chromium || command -v chromium-browser", { shell: "/bin/sh" }).toString().trim();
  } catch {
    return "/usr/bin/chromium";
  }
}

export default defineConfig({
  mode: "production",
  optimizeDeps: { include: ["idb", "pdfjs-dist"] },
  test: {
    name: "bench-import",
    include: ["bench/import.browser.bench.ts"],
    testTimeout: 300_000,
    browser: {
      enabled: true,
      headless: true,
      screenshotFailures: false,
      provider: playwright({
        launchOptions: { executablePath: chromiumPath(), args: ["--disable-gpu", "--no-first-run", "--disable-background-networking"] },
      }),
      instances: [{ browser: "chromium" }],
    },
  },
});
