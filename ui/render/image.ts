import { canvasContext, sizeCanvas } from "./canvas";
import type { PageSize } from "./types";

const bitmapCacheSize = 12;

// Decoded bitmaps by asset id, oldest first; a hit does not refresh an entry.
const bitmaps = new Map<string, Promise<ImageBitmap>>();

export function bitmapFor(assetId: string, bytes: Blob): Promise<ImageBitmap> {
  const cached = bitmaps.get(assetId);
  if (cached) return cached;
  const decoding = createImageBitmap(bytes);
  decoding.catch(() => {});
  bitmaps.set(assetId, decoding);
  if (bitmaps.size > bitmapCacheSize) {
    const [oldestId, oldest] = bitmaps.entries().next().value!;
    if (oldestId !== assetId) {
      bitmaps.delete(oldestId);
      // A draw may still hold the old bitmap; it takes the image fallback once closed.
      oldest.then((bitmap) => bitmap.close(), () => {});
    }
  }
  return decoding;
}

function loadImage(bytes: Blob, failure: string): Promise<HTMLImageElement> {
  const url = URL.createObjectURL(bytes);
  return new Promise<HTMLImageElement>((resolve, reject) => {
    const img = new Image();
    img.onload = () => {
      URL.revokeObjectURL(url);
      resolve(img);
    };
    img.onerror = () => {
      URL.revokeObjectURL(url);
      reject(new Error(failure));
    };
    img.src = url;
  });
}

export async function imageSize(bytes: Blob): Promise<PageSize> {
  const img = await loadImage(bytes, "图片读取失败");
  // A page needs a positive size to be laid out; an image without one cannot be shown.
  if (!(img.naturalWidth > 0 && img.naturalHeight > 0)) throw new Error("图片读取失败");
  return { width: img.naturalWidth, height: img.naturalHeight };
}

export async function drawImage(
  assetId: string,
  bytes: Blob,
  canvas: HTMLCanvasElement,
  width: number,
  height: number,
  dpr: number,
): Promise<void> {
  sizeCanvas(canvas, width, height, dpr);
  const ctx = canvasContext(canvas, "canvas context 不可用");
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = "high";
  try {
    const bitmap = await bitmapFor(assetId, bytes);
    ctx.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
  } catch {
    // Formats createImageBitmap refuses, and bitmaps closed by eviction, still
    // decode through an image element.
    const img = await loadImage(bytes, "图片解码失败");
    ctx.drawImage(img, 0, 0, canvas.width, canvas.height);
  }
}
