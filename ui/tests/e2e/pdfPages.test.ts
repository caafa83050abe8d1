// Pages that need pdf.js's resource files (CMaps, standard font data, wasm
// decoders), a filled-in form and a JPEG photograph, imported and shown in the
// real window, where those files come from the host's built-in table and JPEGs
// take the web view's decoder; each drawn page is compared with poppler's
// drawing of it at the same pixel size.
import { execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { popplerPage as poppler } from "../../../tools/popplerCommand";
import { agreement, cellDarkness, describeAgreement, plainFixtures, resourceFixtures } from "../pageCompare";
import { Keys, freshDataHome, importThroughDialog, launchApp, openLibraryInPage, repoRoot, type AppSession } from "./harness";

/** RGBA pixels of a PNG, through ImageMagick. */
function rgbaOf(png: Buffer): { width: number; height: number; rgba: Buffer } {
  const [width, height] = execFileSync("identify", ["-format", "%w %h", "png:-"], { input: png }).toString().split(" ").map(Number);
  return { width, height, rgba: execFileSync("convert", ["png:-", "-depth", "8", "rgba:-"], { input: png, maxBuffer: 1 << 28 }) };
}

const compared = [...resourceFixtures, ...plainFixtures];

interface ShownPage {
  id: string;
  state: string;
  png: string | null;
}

describe("real-world PDF features in the real window", () => {
  let app: AppSession | undefined;
  afterEach(async () => {
    await app?.close();
    app = undefined;
  });

  it("draws each page as poppler does", async () => {
    const merged = join(mkdtempSync(join(tmpdir(), "pennark-pdf-")), "features.pdf");
    const fixtures = compared.map((f) => join(repoRoot, "ui/tests/fixtures", f.name));
    execFileSync("qpdf", ["--empty", "--pages", ...fixtures, "--", merged]);

    app = await launchApp({ dataHome: freshDataHome() });
    await importThroughDialog(app, merged, compared.length);
    await app.waitFor<string>("return document.querySelector('.rd-page-chip')?.textContent", (t) => (t ?? "").endsWith(` / ${compared.length}`));

    // Page through the book and keep every page's drawing once it is done.
    const drawn = new Map<string, ShownPage>();
    for (let turn = 0; turn < 10 && drawn.size < compared.length; turn++) {
      const shown = await app.waitFor<ShownPage[]>(
        `return [...document.querySelectorAll(".pg")].map((pg) => ({
           id: pg.dataset.pageId, state: pg.dataset.state,
           png: pg.querySelector(".pg-bg canvas")?.toDataURL("image/png") ?? null }))`,
        (pages) => pages.length > 0 && pages.every((p) => p.state !== "loading"),
        30_000,
      );
      for (const page of shown) drawn.set(page.id, page);
      if (drawn.size >= compared.length) break;
      // The next spread's pages are looked at only once the turn has happened.
      const chip = "return document.querySelector('.rd-page-chip')?.textContent ?? ''";
      const before = await app.execute<string>(chip);
      await app.pressKeys(Keys.ArrowRight);
      await app.waitFor<string>(chip, (t) => t !== before);
    }
    await app.screenshot("pdf-resource-pages");

    const pdfPageOf = new Map(
      await app.executeAsync<[string, number][]>(`${openLibraryInPage}
        const pages = await all("pages");
        db.close();
        return pages.map((p) => [p.id, p.pdfPage]);`),
    );
    expect(drawn.size).toBe(compared.length);
    for (const page of drawn.values()) {
      const number = pdfPageOf.get(page.id)!;
      const fixture = compared[number - 1]!;
      expect(page.state, fixture.name).toBe("ready");
      const ours = rgbaOf(Buffer.from(page.png!.split(",")[1], "base64"));
      const reference = rgbaOf(poppler(merged, number, ours.width, ours.height));
      const result = agreement(
        cellDarkness(ours.rgba, ours.width, ours.height),
        cellDarkness(reference.rgba, reference.width, reference.height),
      );
      console.log(`${fixture.name} at ${ours.width} × ${ours.height}: ${describeAgreement(result)}`);
      expect(result.recall, fixture.name).toBeGreaterThanOrEqual(fixture.minShare);
      expect(result.precision, fixture.name).toBeGreaterThanOrEqual(fixture.minShare);
      expect(result.meanDiff, fixture.name).toBeLessThanOrEqual(fixture.maxDiff);
    }
  });
});
