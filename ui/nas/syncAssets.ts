// The steps of a sync run that move a book's PDF and images.

import type { Page } from "../store";
import { assetsNeeded, imagePages, imagesToSend, missingAssetText, pdfToSend } from "./plan";
import type { Ctx } from "./sides";
import { PDF_ASSET_MISSING, imageAssetMissing, sniffImageType } from "./syncLogic";

async function storeImageAsset(ctx: Ctx, folder: string, page: Page): Promise<void> {
  const blob = await ctx.dav.readBlob(ctx.config, `${folder}/images/${page.id}.bin`);
  if (blob === null) return;
  const head = new Uint8Array(await blob.slice(0, 16).arrayBuffer());
  await ctx.store.putAsset({
    id: page.assetId!,
    blob: new Blob([blob], { type: "image/*" }),
    mime: sniffImageType(head),
    name: `第 ${page.order + 1} 页`,
    size: blob.size,
  });
}

/** Images the NAS has and this device lacks. PDFs travel only with a whole book. */
export async function fetchMissingImages(ctx: Ctx, folder: string, pages: readonly Page[]): Promise<void> {
  for (const page of imagePages(pages)) {
    if (await ctx.store.getAsset(page.assetId!)) continue;
    await storeImageAsset(ctx, folder, page);
  }
}

/** The NAS's PDF stored under `assetId`; false when the NAS has none. */
export async function storePdfAsset(ctx: Ctx, folder: string, assetId: string, title: string): Promise<boolean> {
  const blob = await ctx.dav.readBlob(ctx.config, `${folder}/source.pdf`);
  if (!blob || blob.size === 0) return false;
  await ctx.store.putAsset({
    id: assetId,
    blob: new Blob([blob], { type: "application/pdf" }),
    mime: "application/pdf",
    name: `${title}.pdf`,
    size: blob.size,
  });
  return true;
}

export async function uploadPdf(ctx: Ctx, folder: string, assetId: string): Promise<void> {
  const asset = await ctx.store.getAsset(assetId);
  if (!asset) throw new Error(PDF_ASSET_MISSING);
  await ctx.dav.writeBlob(ctx.config, `${folder}/source.pdf`, asset.blob, "application/pdf");
}

export async function uploadImage(ctx: Ctx, folder: string, page: Page): Promise<void> {
  const asset = await ctx.store.getAsset(page.assetId!);
  if (!asset) throw new Error(imageAssetMissing(page.order + 1));
  await ctx.dav.writeBlob(ctx.config, `${folder}/images/${page.id}.bin`, asset.blob, asset.mime || "image/*");
}

// Before the NAS is given a page list, it gets every file that list needs:
// the PDF when the NAS list had none of its pages, and missing image files.
export async function uploadFilesForList(ctx: Ctx, folder: string, merged: Page[], remote: Page[]): Promise<void> {
  const pdf = pdfToSend(merged, remote);
  if (pdf) await uploadPdf(ctx, folder, pdf);
  if (imagePages(merged).length === 0) return;
  const present = new Set((await ctx.dav.list(ctx.config, `${folder}/images`)).filter((e) => !e.isDir).map((e) => e.name));
  const missing = imagesToSend(merged, present);
  if (missing.length === 0) return;
  await ctx.dav.mkdirs(ctx.config, `${folder}/images`);
  for (const page of missing) await uploadImage(ctx, folder, page);
}

// Local assets the list needs but this device no longer has: the list cannot
// be written complete, so it is not written at all.
export async function missingLocalFile(ctx: Ctx, merged: Page[], remote: Page[]): Promise<string | undefined> {
  const needed = assetsNeeded(merged, remote);
  const present = new Set<string>();
  for (const id of new Set(needed.map((p) => p.assetId!))) {
    if (await ctx.store.getAsset(id)) present.add(id);
  }
  return missingAssetText(needed, present);
}
