// Runs in the pdf.js worker before pdf.js itself. pdf.js hands a page's JPEG
// images to the web view's own decoder through `ImageDecoder`; where that is
// missing (WebKitGTK has none) it decodes them with its own script decoder,
// several times slower for a full-page scan. `createImageBitmap` decodes with
// the same native decoder there, so a small stand-in offers what pdf.js uses
// of `ImageDecoder` for JPEG: the decoded picture, optionally scaled down.
// pdf.js still decides which JPEGs may take this way (not CMYK, no Adobe
// colour transform) and falls back to its own decoder when it fails.

interface Init {
  data: BufferSource;
  type: string;
  desiredWidth?: number;
  desiredHeight?: number;
}

class BitmapImageDecoder {
  static isTypeSupported(type: string): Promise<boolean> {
    return Promise.resolve(type === "image/jpeg");
  }

  private readonly init: Init;

  constructor(init: Init) {
    if (init.type !== "image/jpeg") throw new DOMException(`${init.type} is not supported`, "NotSupportedError");
    this.init = init;
  }

  async decode(): Promise<{ image: ImageBitmap; complete: boolean }> {
    const { data, type, desiredWidth, desiredHeight } = this.init;
    const blob = new Blob([data], { type });
    const image =
      desiredWidth && desiredHeight
        ? await createImageBitmap(blob, { resizeWidth: desiredWidth, resizeHeight: desiredHeight, resizeQuality: "high" })
        : await createImageBitmap(blob);
    return { image, complete: true };
  }

  close(): void {}
}

const scope = globalThis as { ImageDecoder?: unknown };
if (typeof scope.ImageDecoder === "undefined" && typeof createImageBitmap === "function") {
  scope.ImageDecoder = BitmapImageDecoder;
}

export {};
