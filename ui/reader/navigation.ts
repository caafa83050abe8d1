// From a PDF's bookmarks and links to the book's pages. A book may show the
// pages of its PDFs in another order, with pages between them or without some
// of them, so a PDF page number is looked up among the book's pages.

import type { Page } from "../store";
import { pdfDestinationPage, pdfOutline, withPdfDocument, type OutlineEntry, type PdfTarget } from "../render";
import type { AssetLoader } from "./assets";

/** The book's index of the first page showing page `pdfPage` of asset `assetId`, or −1. */
export function bookIndexOfPdfPage(pages: readonly Page[], assetId: string, pdfPage: number): number {
  return pages.findIndex((p) => p.kind === "pdf" && p.assetId === assetId && p.pdfPage === pdfPage);
}

/** The PDF assets a book's pages show, in the order they first appear. */
export function pdfAssetsOf(pages: readonly Page[]): string[] {
  const ids: string[] = [];
  for (const page of pages) if (page.kind === "pdf" && page.assetId && !ids.includes(page.assetId)) ids.push(page.assetId);
  return ids;
}

export interface BookContents {
  assetId: string;
  /** The PDF's file name, to tell the outlines of several PDFs apart. */
  name: string;
  entries: OutlineEntry[];
}

/** The outlines of the book's PDFs that have one; a PDF that cannot be read adds nothing. */
export async function loadContents(pages: readonly Page[], loadAsset: AssetLoader): Promise<BookContents[]> {
  const contents: BookContents[] = [];
  for (const assetId of pdfAssetsOf(pages)) {
    try {
      const asset = await loadAsset(assetId);
      if (!asset) continue;
      const entries = await withPdfDocument(asset.id, asset.blob, pdfOutline);
      if (entries.length > 0) contents.push({ assetId, name: asset.name, entries });
    } catch (failure) {
      console.warn("目录读取失败", failure);
    }
  }
  return contents;
}

export type Destination = { kind: "page"; index: number } | { kind: "external"; url: string } | { kind: "missing" };

export const PAGE_NOT_IN_BOOK = "目标页不在这本书里";

/** Where a bookmark or link of asset `assetId` leads in the book. */
export async function resolveTarget(assetId: string, target: PdfTarget, pages: readonly Page[], loadAsset: AssetLoader): Promise<Destination> {
  if (target.kind === "external") return { kind: "external", url: target.url };
  if (target.kind === "none") return { kind: "missing" };
  const asset = await loadAsset(assetId);
  if (!asset) return { kind: "missing" };
  const pdfPage = await withPdfDocument(asset.id, asset.blob, (doc) => pdfDestinationPage(doc, target.dest));
  if (pdfPage === null) return { kind: "missing" };
  const index = bookIndexOfPdfPage(pages, assetId, pdfPage);
  return index >= 0 ? { kind: "page", index } : { kind: "missing" };
}
