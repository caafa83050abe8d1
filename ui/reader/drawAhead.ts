// Which pictures the reader draws ahead: the spread a step forward, then the
// one a step back, at the size they will be laid out and the resolution of an
// unzoomed page (every turn resets the zoom).

import { useEffect } from "react";
import { sourceKey, sourceOf, type Page } from "../store";
import { drawingResolution } from "../ink";
import type { AssetLoader } from "./assets";
import { clampIndex, isWide, layoutSpread, stepTarget, visibleIndices, type Size } from "./layout";
import { paintBackground } from "./paintBackground";
import { pictureKey, type PagePictures, type PictureJob } from "./pictures";

function devicePixelRatio(): number {
  return typeof window !== "undefined" && window.devicePixelRatio > 0 ? window.devicePixelRatio : 1;
}

export function neighbourJobs(
  pages: readonly Page[],
  index: number,
  stage: Size,
  resolution: number,
  loadAsset?: AssetLoader,
  wide = isWide(stage),
): PictureJob[] {
  const jobs: PictureJob[] = [];
  for (const direction of [1, -1] as const) {
    const raw = stepTarget(index, direction, wide);
    if (raw >= pages.length) continue;
    const target = clampIndex(raw, pages.length);
    if (target === index) continue;
    const sizes = layoutSpread(pages, target, stage, wide);
    visibleIndices(target, pages.length, wide).forEach((i, slot) => {
      const page = pages[i]!;
      const size = sizes[slot];
      const source = sourceOf(page);
      // A ruled sheet draws in well under a frame; the cache is for what does not.
      if (!size || source.type === "blank") return;
      const key = pictureKey(sourceKey(source), size.width, size.height, resolution);
      const request = { key: sourceKey(source), width: size.width, height: size.height, resolution };
      jobs.push({ key, draw: (isCurrent) => paintBackground(source, request, isCurrent, loadAsset) });
    });
  }
  return jobs;
}

/** Keeps the pictures of the neighbouring spreads drawn while the book is open. */
export function useDrawAhead(
  pictures: PagePictures,
  pages: readonly Page[],
  index: number,
  stage: Size,
  loadAsset: AssetLoader,
  enabled = true,
  wide = isWide(stage),
): void {
  useEffect(() => {
    if (!enabled || stage.width <= 0 || stage.height <= 0) return;
    pictures.ahead(neighbourJobs(pages, index, stage, drawingResolution(1, devicePixelRatio()), loadAsset, wide));
  }, [pictures, pages, index, stage, loadAsset, enabled, wide]);

  useEffect(() => {
    // A hidden window gives its memory back; the visible pages stay drawn.
    const onVisibility = () => document.visibilityState === "hidden" && pictures.clear();
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      pictures.clear();
    };
  }, [pictures]);
}
