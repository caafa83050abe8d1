// Pages that pdf.js draws right only with its resource files (CMaps, standard
// font data, wasm decoders) or with the right render options (form fields),
// drawn as the reader draws them and compared with poppler's drawing of the
// same page at the same pixel size.
import { describe, expect, it } from "vitest";
import { commands } from "vitest/browser";
import { rendererFor } from "../../render";
import type { Asset, PageSource } from "../../store";
import { agreement, cellDarkness, describeAgreement, plainFixtures, resourceFixtures } from "../pageCompare";
import { fixtureBytes } from "./fixtures";

async function pngPixels(base64: string, width: number, height: number): Promise<Uint8ClampedArray> {
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
  expect([bitmap.width, bitmap.height]).toEqual([width, height]);
  const ctx = new OffscreenCanvas(width, height).getContext("2d")!;
  ctx.drawImage(bitmap, 0, 0);
  return ctx.getImageData(0, 0, width, height).data;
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
  return agreement(cellDarkness(ours, canvas.width, canvas.height), cellDarkness(reference, canvas.width, canvas.height));
}

describe("real-world PDF features against poppler", () => {
  it.each([...resourceFixtures, ...plainFixtures])("draws $name ($what) as poppler does", async ({ name, minShare, maxDiff }) => {
    const result = await compareWithPoppler(name, 480);
    console.log(`${name}: ${describeAgreement(result)}`);
    expect(result.recall).toBeGreaterThanOrEqual(minShare);
    expect(result.precision).toBeGreaterThanOrEqual(minShare);
    expect(result.meanDiff).toBeLessThanOrEqual(maxDiff);
  });
});
