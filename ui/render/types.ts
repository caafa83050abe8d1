import type { Asset, PageCapabilities, PageSource } from "../store";

/** Where a renderer draws: the canvas's pixel size is set by the renderer. */
export interface DrawTarget {
  canvas: HTMLCanvasElement;
  /** Width of the page as shown, in CSS pixels. */
  width: number;
  /** Height of the page as shown, in CSS pixels; PDF pages follow their own proportions instead. */
  height: number;
  /** Device pixels per CSS pixel. */
  dpr: number;
  /** Asked while a slow draw runs: once it says no, the draw stops and fails. */
  isCurrent?: () => boolean;
}

export interface PageRenderer {
  type: PageSource["type"];
  caps: Readonly<PageCapabilities>;
  /** Completes when the canvas holds the page; fails with a user-facing message. */
  draw(source: PageSource, asset: Asset | undefined, target: DrawTarget): Promise<void>;
}

export interface PageSize {
  width: number;
  height: number;
}
