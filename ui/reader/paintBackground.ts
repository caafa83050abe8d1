import { assetIdOf, getAsset, type PageSource } from "../store";
import { recycleCanvas, rendererFor, takeCanvas } from "../render";
import type { AssetLoader } from "./assets";
import type { BackgroundRequest } from "./background";

/**
 * Draws a page's background into a canvas of its own (one handed back by a
 * page view, or a new one). Resolves with it, or with null when a newer
 * request made it stale on the way.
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
  const canvas = takeCanvas(Math.floor(request.width * request.resolution));
  try {
    await rendererFor(source).draw(source, asset, {
      canvas,
      width: request.width,
      height: request.height,
      dpr: request.resolution,
      isCurrent,
    });
  } catch (failure) {
    recycleCanvas(canvas);
    throw failure;
  }
  if (isCurrent()) return canvas;
  recycleCanvas(canvas);
  return null;
}
