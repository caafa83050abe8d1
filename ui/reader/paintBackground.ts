import { assetIdOf, getAsset, type PageSource } from "../store";
import { rendererFor } from "../render";
import type { AssetLoader } from "./assets";
import type { BackgroundRequest } from "./background";

/**
 * Draws a page's background into a fresh canvas. Resolves with it, or with
 * null when a newer request made it stale on the way.
 */
export async function paintBackground(
  source: PageSource,
  request: BackgroundRequest,
  isCurrent: () => boolean,
  loadAsset: AssetLoader = getAsset,
): Promise<HTMLCanvasElement | null> {
  const assetId = assetIdOf(source);
  const asset = assetId ? await loadAsset(assetId) : undefined;
  if (!isCurrent()) return null;
  const canvas = document.createElement("canvas");
  await rendererFor(source).draw(source, asset, {
    canvas,
    width: request.width,
    height: request.height,
    dpr: request.resolution,
    isCurrent,
  });
  return isCurrent() ? canvas : null;
}
