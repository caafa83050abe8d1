// Node-side commands of the poppler benchmark: the real documents it uses
// (Debian's documentation PDFs and a full-page JPEG scan made here), their
// bytes, and poppler's times for the same pages.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import type { BrowserCommand } from "vitest/node";

const root = resolve(import.meta.dirname, "..");

// Debian packages r-doc-pdf, gnuplot-doc, asymptote-doc, libtasn1-doc and shared-mime-info.
const debianDocs = [
  "/usr/share/R/doc/manual/R-intro.pdf",
  "/usr/share/R/doc/manual/R-exts.pdf",
  "/usr/share/R/doc/manual/R-FAQ.pdf",
  "/usr/share/R/doc/manual/refman.pdf",
  "/usr/share/doc/gnuplot/gnuplot.pdf",
  "/usr/share/doc/asymptote/asymptote.pdf",
  "/usr/share/doc/asymptote/asyRefCard.pdf",
  "/usr/share/doc/asymptote/CAD.pdf",
  "/usr/share/doc/libtasn1-doc/libtasn1.pdf",
  "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf",
];

/** A two-page A4 scan at 300 dpi: one full-page JPEG per page. */
export function scanPdf(): string {
  const dir = join(root, "build/bench-docs");
  const file = join(dir, "scan.pdf");
  if (existsSync(file)) return file;
  mkdirSync(dir, { recursive: true });
  const pages = [1, 2].map((n) => {
    const jpeg = join(dir, `scan-${n}.jpg`);
    execFileSync("convert", [
      "-size", "2480x3508", "-seed", String(n), "plasma:#f4efe4-#d8cfc0", "-blur", "0x1",
      "-fill", "#222", "-draw", "rectangle 300,400 2180,460", "-draw", "rectangle 300,600 2000,640",
      "-quality", "85", jpeg,
    ]);
    return jpeg;
  });
  execFileSync("img2pdf", ["--pagesize", "A4", "-o", file, ...pages]);
  return file;
}

export const benchDocuments: BrowserCommand<[]> = () => [...debianDocs.filter((f) => existsSync(f)), scanPdf()];

export const documentBytes: BrowserCommand<[file: string]> = (_context, file) => readFileSync(file).toString("base64");

export interface PopplerTimes {
  file: string;
  openMs: number;
  pageMs: number[];
}

/**
 * Poppler (GLib + cairo) drawing the pages of each document at `width` pixels
 * in one process: its times for one run, or for `rounds` runs, each opening
 * the documents anew.
 */
export function popplerRender(width: number, docs: { file: string; pages: number[] }[]): PopplerTimes[];
export function popplerRender(width: number, docs: { file: string; pages: number[] }[], rounds: number): PopplerTimes[][];
export function popplerRender(width: number, docs: { file: string; pages: number[] }[], rounds?: number): PopplerTimes[] | PopplerTimes[][] {
  return JSON.parse(
    execFileSync("/usr/bin/python3", [join(root, "bench/poppler_render.py")], {
      input: JSON.stringify(rounds === undefined ? { width, docs } : { width, docs, rounds }),
      maxBuffer: 1 << 24,
    }).toString(),
  );
}

/** Poppler's times for `rounds` runs over the same pages in one process, each opening the documents anew. */
export const popplerTimes: BrowserCommand<[width: number, docs: { file: string; pages: number[] }[], rounds: number]> = (
  _context,
  width,
  docs,
  rounds,
) => popplerRender(width, docs, rounds);

declare module "vitest/browser" {
  interface BrowserCommands {
    benchDocuments: () => Promise<string[]>;
    documentBytes: (file: string) => Promise<string>;
    popplerTimes: (width: number, docs: { file: string; pages: number[] }[], rounds: number) => Promise<PopplerTimes[][]>;
  }
}
