// A browser-test command that draws a PDF page with poppler (pdftoppm) on the
// Node side, so a test can hold pdf.js's drawing beside poppler's.
import { execFileSync } from "node:child_process";
import { resolve } from "node:path";
import type { BrowserCommand } from "vitest/node";

/** PNG (base64) of page 1 of `file` (relative to the repository) at exactly width × height pixels. */
export const popplerPng: BrowserCommand<[file: string, width: number, height: number]> = (_context, file, width, height) => {
  const png = execFileSync("pdftoppm", [
    "-png", "-singlefile", "-f", "1",
    "-scale-to-x", String(width), "-scale-to-y", String(height),
    resolve(import.meta.dirname, "..", file),
  ]);
  return png.toString("base64");
};

declare module "vitest/browser" {
  interface BrowserCommands {
    popplerPng: (file: string, width: number, height: number) => Promise<string>;
  }
}
