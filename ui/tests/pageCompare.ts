// Compares a page drawn by pdf.js with poppler's drawing of it at the same
// pixel size, cell by cell, for the browser and end-to-end tests.

/** Darkness (0 white … 255 black) of each CELL × CELL cell, the page composited over white. */
export const CELL = 8;
const INKED = 24;

export function cellDarkness(rgba: ArrayLike<number>, width: number, height: number): number[] {
  const cols = Math.floor(width / CELL);
  const rows = Math.floor(height / CELL);
  const out: number[] = [];
  for (let by = 0; by < rows; by++) {
    for (let bx = 0; bx < cols; bx++) {
      let sum = 0;
      for (let y = by * CELL; y < (by + 1) * CELL; y++) {
        for (let x = bx * CELL; x < (bx + 1) * CELL; x++) {
          const i = (y * width + x) * 4;
          const a = rgba[i + 3] / 255;
          const gray = 0.299 * rgba[i] + 0.587 * rgba[i + 1] + 0.114 * rgba[i + 2];
          sum += 255 - (gray * a + 255 * (1 - a));
        }
      }
      out.push(sum / (CELL * CELL));
    }
  }
  return out;
}

export interface Agreement {
  /** Share of the cells poppler inks that pdf.js inks too. */
  recall: number;
  /** Share of the cells pdf.js inks that poppler inks too. */
  precision: number;
  /** Mean difference of cell darkness, 0 … 255. */
  meanDiff: number;
}

export function agreement(ours: readonly number[], reference: readonly number[]): Agreement {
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
  return { recall: both / Math.max(1, refInked), precision: both / Math.max(1, ourInked), meanDiff: diff / ours.length };
}

export const describeAgreement = (a: Agreement) =>
  `recall ${a.recall.toFixed(3)}, precision ${a.precision.toFixed(3)}, mean cell difference ${a.meanDiff.toFixed(2)}`;

// Tolerance: share of poppler's inked cells that pdf.js inks too (and the other
// way round), and the mean difference of cell darkness. Where the PDF does not
// embed its fonts each side picks its own substitute (pdf.js a Song or Mincho
// face for these CJK fonts, poppler Noto Sans CJK), so those pages get looser
// bounds; a missing line of text still fails them by far.
const exact = { minShare: 0.9, maxDiff: 6 };
const substituted = { minShare: 0.65, maxDiff: 14 };

/** The fixtures that need pdf.js's resource files, in the order the merged test PDF holds them. */
export const resourceFixtures = [
  { name: "cjk-gb1.pdf", what: "Adobe-GB1 font, not embedded, UniGB-UCS2-H", ...substituted },
  { name: "cjk-japan1.pdf", what: "Adobe-Japan1 font, not embedded, predefined H CMap", ...substituted },
  { name: "cjk-embedded.pdf", what: "embedded CID font without /ToUnicode", ...exact },
  { name: "symbol-fonts.pdf", what: "Symbol and ZapfDingbats, not embedded", minShare: 0.9, maxDiff: 10 },
  { name: "ccitt.pdf", what: "CCITT G4 image", ...exact },
  { name: "jbig2.pdf", what: "JBIG2 image", ...exact },
  { name: "jpx.pdf", what: "JPEG 2000 image", ...exact },
] as const;

/** Fixtures that draw without resource files, compared the same way. */
export const plainFixtures = [
  { name: "filled-form.pdf", what: "filled-in text field and ticked check box", minShare: 0.9, maxDiff: 10 },
  { name: "jpeg.pdf", what: "JPEG photograph", ...exact },
] as const;
