// Runs the reader benchmark in headless Chromium:
//   npx vitest run --config bench/reader.config.ts
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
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
  // React's production build, as the shipped UI uses it.
  mode: "production",
  define: { "process.env.NODE_ENV": JSON.stringify("production") },
  plugins: [react()],
  optimizeDeps: { include: ["react", "react-dom/client", "idb", "pdfjs-dist"] },
  test: {
    name: "bench-reader",
    include: ["bench/reader.browser.bench.tsx"],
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
