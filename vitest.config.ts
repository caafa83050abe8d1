import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { playwright } from "@vitest/browser-playwright";
import { chromiumArgs, chromiumPath } from "./tools/chromium.ts";
import { pdfjsResources } from "./tools/pdfjsResources.ts";
import { fileBase64, popplerPng, popplerTexts } from "./tools/popplerCommand.ts";

export default defineConfig({
  test: {
    projects: [
      {
        test: {
          name: "unit",
          environment: "node",
          include: ["ui/**/*.test.ts"],
          exclude: ["ui/tests/**", "node_modules/**"],
        },
      },
      {
        plugins: [react(), pdfjsResources()],
        optimizeDeps: { include: ["react", "react-dom/client", "idb", "pdfjs-dist"] },
        test: {
          name: "browser",
          include: ["ui/tests/browser/**/*.test.{ts,tsx}"],
          testTimeout: 30_000,
          // Test files share one origin, and so one IndexedDB; run them one at a time.
          fileParallelism: false,
          browser: {
            enabled: true,
            commands: { fileBase64, popplerPng, popplerTexts },
            headless: true,
            screenshotFailures: false,
            provider: playwright({
              launchOptions: { executablePath: chromiumPath(), args: chromiumArgs },
            }),
            instances: [{ browser: "chromium" }],
          },
        },
      },
      {
        test: {
          name: "e2e",
          environment: "node",
          include: ["ui/tests/e2e/**/*.test.ts"],
          testTimeout: 120_000,
          hookTimeout: 120_000,
          fileParallelism: false,
        },
      },
      {
        test: {
          name: "bench-e2e",
          environment: "node",
          include: ["bench/**/*.e2e.bench.ts"],
          testTimeout: 300_000,
          fileParallelism: false,
        },
      },
    ],
  },
});
