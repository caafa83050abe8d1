// Pages that pdf.js draws right only with its resource files (CMaps, standard
// font data, wasm decoders), drawn as the reader draws them and compared with
// poppler's drawing of the same page at the same pixel size.
import { describe, expect, it } from "vitest";
import { commands } from "vitest/browser";
import { rendererFor } from "../../render";
import type { Asset, PageSource } from "../../store";
import { fixtureBytes } from "./fixtures";

/** Darkness (0 white … 255 black) of each BLOCK × BLOCK cell, the page composited over white. */
const BLOCK = 8;

function blockDarkness(data: Uint8ClampedArray, width: number, height: number): number[] {
  const cols = Math.floor(width / BLOCK);
  const rows = Math.floor(height / BLOCK);
  const out: number[] = [];
  for (let by = 0; by < rows; by++) {
    for (let bx = 0; bx < cols; bx++) {
      let sum = 0;
      for (let y = by * BLOCK; y < (by + 1) * BLOCK; y++) {
        for (let x = bx * BLOCK; x < (bx + 1) * BLOCK; x++) {
          const i = (y * width + x) * 4;
          const a = data[i + 3] / 255;
          const gray = 0.299 * data[i] + 0.587 * data[i + 1] + 0.114 * data[i + 2];
          sum += 255 - (gray * a + 255 * (1 - a));
        }
      }
      out.push(sum / (BLOCK * BLOCK));
    }
  }
  return out;
}

async function pngPixels(base64: string, width: number, height: number): Promise<Uint8ClampedArray> {
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
  expect([bitmap.width, bitmap.height]).toEqual([width, height]);
  const canvas = new OffscreenCanvas(width, height);
  const ctx = canvas.getContext("2d")!;
  ctx.drawImage(bitmap, 0, 0);
  return ctx.getImageData(0, 0, width, height).data;
}

interface Agreement {
  /** Share of the cells poppler inks that pdf.js inks too. */
  recall: number;
  /** Share of the cells pdf.js inks that poppler inks too. */
  precision: number;
  /** Mean difference of cell darkness, 0 … 255. */
  meanDiff: number;
}

const INKED = 24;

function agreement(ours: number[], reference: number[]): Agreement {
  let both = 0;
  let refInked = 0;
  let ourInked = 0;
  let diff = 0;
  for (let i = 0; i < ours.length; i++) {
    const a = ours[i] > INKED;
    const b = reference[i] > INKED;
    if (a) ourInked++;
    if (b) refInked++;
    if (a && b) both++;
    diff += Math.abs(ours[i] - reference[i]);
  }
  return { recall: both / refInked, precision: both / Math.max(1, ourInked), meanDiff: diff / ours.length };
}

async function compareWithPoppler(name: string, width: number) {
  const blob = await fixtureBytes(name);
  const asset: Asset = { id: `asset_fixture_${name}`, blob, mime: "application/pdf", name, size: blob.size };
  const source: PageSource = { type: "pdf", assetId: asset.id, page: 1 };
  const canvas = document.createElement("canvas");
  await rendererFor(source).draw(source, asset, { canvas, width, height: 0, dpr: 1 });
  const ours = canvas.getContext("2d")!.getImageData(0, 0, canvas.width, canvas.height).data;
  const reference = await pngPixels(
    await commands.popplerPng(`ui/tests/fixtures/${name}`, canvas.width, canvas.height),
    canvas.width,
    canvas.height,
  );
  return agreement(blockDarkness(ours, canvas.width, canvas.height), blockDarkness(reference, canvas.width, canvas.height));
}

// Tolerance: share of poppler's inked 8 × 8 cells that pdf.js inks too (and the
// other way round), and the mean difference of cell darkness. Where the PDF
// does not embed its fonts each side picks its own substitute (pdf.js a Song
// or Mincho face for these CJK fonts, poppler Noto Sans CJK), so those pages
// get looser bounds; a missing line of text still fails them by far.
const exact = { minShare: 0.9, maxDiff: 6 };
const substituted = { minShare: 0.75, maxDiff: 14 };
const cases = [
  { name: "cjk-gb1.pdf", what: "Adobe-GB1 font, not embedded, UniGB-UCS2-H", ...substituted },
  { name: "cjk-japan1.pdf", what: "Adobe-Japan1 font, not embedded, predefined H CMap", ...substituted },
  { name: "cjk-embedded.pdf", what: "embedded CID font without /ToUnicode", ...exact },
  { name: "symbol-fonts.pdf", what: "Symbol and ZapfDingbats, not embedded", minShare: 0.9, maxDiff: 10 },
  { name: "ccitt.pdf", what: "CCITT G4 image", ...exact },
  { name: "jbig2.pdf", what: "JBIG2 image", ...exact },
  { name: "jpx.pdf", what: "JPEG 2000 image", ...exact },
];

describe("real-world PDF features against poppler", () => {
  it.each(cases)("draws $name ($what) as poppler does", async ({ name, minShare, maxDiff }) => {
    const result = await compareWithPoppler(name, 480);
    console.log(
      `${name}: recall ${result.recall.toFixed(3)}, precision ${result.precision.toFixed(3)}, ` +
        `mean cell difference ${result.meanDiff.toFixed(2)}`,
    );
    expect(result.recall).toBeGreaterThanOrEqual(minShare);
    expect(result.precision).toBeGreaterThanOrEqual(minShare);
    expect(result.meanDiff).toBeLessThanOrEqual(maxDiff);
  });
});
