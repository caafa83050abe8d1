import { openLibraryDb } from "./db";
import { assetIdOf, sourceOf } from "./model";
import type { Asset } from "./types";

async function digest(blob: Blob): Promise<string> {
  const bytes = new Uint8Array(await crypto.subtle.digest("SHA-256", await blob.arrayBuffer()));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

/**
 * The book that shows a stored file with exactly these bytes, with its pages'
 * lowest order, if there is one. Only files of the same size are read and
 * compared, so opening a new file costs one digest at most.
 */
export async function findBookWithContent(file: Blob): Promise<{ bookId: string } | undefined> {
  const db = await openLibraryDb();
  const sameSize: Asset[] = [];
  // A cursor hands out each record's Blob as a handle; no asset's bytes are read here.
  let cursor = await db.transaction("assets").store.openCursor();
  while (cursor) {
    if (cursor.value.size === file.size) sameSize.push(cursor.value);
    cursor = await cursor.continue();
  }
  if (sameSize.length === 0) return undefined;
  const wanted = await digest(file);
  const matching = new Set<string>();
  for (const asset of sameSize) if ((await digest(asset.blob)) === wanted) matching.add(asset.id);
  if (matching.size === 0) return undefined;
  const pages = await db.getAll("pages");
  const books = new Set((await db.getAllKeys("books")).map(String));
  const showing = pages.find((page) => {
    const assetId = assetIdOf(sourceOf(page));
    return assetId !== undefined && matching.has(assetId) && books.has(page.bookId);
  });
  return showing ? { bookId: showing.bookId } : undefined;
}
