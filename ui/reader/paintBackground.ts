import { assetIdOf, getAsset, type PageSource } from "../store";
import { rendererFor } from "../render";
import type { BackgroundRequest } from "./background";

/**
 * Draws a page's background into an off-screen canvas and, if still wanted,
 * copies it onto the visible one. Returns false when the result was dropped.
 */
export async function paintBackground(
  source: PageSource,
  visible: HTMLCanvasElement,
  request: BackgroundRequest,
  isCurrent: () => boolean,
): Promise<boolean> {
  const assetId = assetIdOf(source);
  const asset = assetId ? await getAsset(assetId) : undefined;
  if (!isCurrent()) return false;
  const offscreen = document.createElement("canvas");
  await rendererFor(source).draw(source, asset, {
    canvas: offscreen,
    width: request.width,
    height: request.height,
    dpr: request.resolution,
  });
  if (!isCurrent()) return false;
  const ctx = visible.getContext("2d");
  if (!ctx) throw new Error("canvas context 不可用");
  visible.width = offscreen.width;
  visible.height = offscreen.height;
  ctx.drawImage(offscreen, 0, 0);
  return true;
}
