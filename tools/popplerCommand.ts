// A browser-test command that draws a PDF page with poppler (pdftoppm) on the
// Node side, so a test can hold pdf.js's drawing beside poppler's.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import type { BrowserCommand } from "vitest/node";

/** PNG of one page (1-based) of the PDF at `path`, drawn by pdftoppm at exactly width × height pixels. */
export function popplerPage(path: string, page: number, width: number, height: number): Buffer {
  return execFileSync("pdftoppm", [
    "-png", "-singlefile", "-f", String(page), "-l", String(page),
    "-scale-to-x", String(width), "-scale-to-y", String(height),
    path,
  ]);
}

/** PNG (base64) of page 1 of `file` (relative to the repository) at exactly width × height pixels. */
export const popplerPng: BrowserCommand<[file: string, width: number, height: number]> = (_context, file, width, height) =>
  popplerPage(resolve(import.meta.dirname, "..", file), 1, width, height).toString("base64");


/** The text poppler (pdftotext) reads from pages first … last (1-based) of the PDF at `file`, one text per page. */
export const popplerTexts: BrowserCommand<[file: string, first: number, last: number]> = (_context, file, first, last) =>
  execFileSync("pdftotext", ["-f", String(first), "-l", String(last), resolve(import.meta.dirname, "..", file), "-"], { maxBuffer: 1 << 28 })
    .toString("utf8")
    .split("\f")
    .slice(0, last - first + 1);

/** The bytes (base64) of the file at `file` (relative to the repository, or absolute); null when it is not there. */
export const fileBase64: BrowserCommand<[file: string]> = (_context, file) => {
  const path = resolve(import.meta.dirname, "..", file);
  return existsSync(path) ? readFileSync(path).toString("base64") : null;
};

declare module "vitest/browser" {
  interface BrowserCommands {
    popplerPng: (file: string, width: number, height: number) => Promise<string>;
    popplerTexts: (file: string, first: number, last: number) => Promise<string[]>;
    fileBase64: (file: string) => Promise<string | null>;
  }
}
