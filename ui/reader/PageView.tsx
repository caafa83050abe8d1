import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { sourceKey, sourceOf, type Page, type Stroke } from "../store";
import { InkCanvas, drawingResolution, type InkSetting, type PenPresence, type SelectionTransform } from "../ink";
import { BackgroundScheduler, type BackgroundRequest } from "./background";
import type { AssetLoader } from "./assets";
import { paintBackground } from "./paintBackground";
import { recycleCanvas } from "../render";
import "./pageView.css";

export const PAGE_FAILED_TEXT = "这一页打不开";

export interface PageViewProps {
  page: Page;
  /** CSS pixels at zoom 1. */
  width: number;
  height: number;
  strokes: readonly Stroke[];
  setting: InkSetting;
  onCommit: (added: Stroke[], removedIds: string[]) => void;
  /** Whether the ink canvas takes pointers. */
  editable?: boolean;
  zoomStep?: number;
  /** Where the page's asset comes from; the reader shares one cache among its views. */
  loadAsset?: AssetLoader;
  /** Palm rejection shared by the reader's pages. */
  pen?: PenPresence;
  /** The selected strokes of this page, and what the canvas reports about the selection. */
  selected?: ReadonlySet<string>;
  onSelect?: (ids: string[]) => void;
  onTransformSelection?: (t: SelectionTransform) => void;
  selectionActions?: ReactNode;
}

type BackgroundState = "loading" | "ready" | "failed";

/** Shows `canvas` (or nothing) in the background box; the picture it replaces is handed back for later draws. */
function showPicture(box: HTMLElement, canvas?: HTMLCanvasElement): void {
  const old = [...box.children];
  if (canvas) box.replaceChildren(canvas);
  else box.replaceChildren();
  for (const child of old) if (child instanceof HTMLCanvasElement && child !== canvas) recycleCanvas(child);
}

function devicePixelRatio(): number {
  return typeof window !== "undefined" && window.devicePixelRatio > 0 ? window.devicePixelRatio : 1;
}

/**
 * One page: its background, the loading sheen or the failure text, and its ink
 * on top. It renders again only when its own props change, so a stroke on one
 * page of a spread leaves the other alone.
 */
export const PageView = memo(function PageView(props: PageViewProps) {
  const { page, width, height, zoomStep = 1 } = props;
  const backgroundRef = useRef<HTMLDivElement>(null);
  const [state, setState] = useState<BackgroundState>("loading");
  const source = useMemo(() => sourceOf(page), [page]);
  const key = sourceKey(source);
  const resolution = drawingResolution(zoomStep, devicePixelRatio());

  // The source of the newest request, read when a draw starts.
  const sourceRef = useRef(source);
  sourceRef.current = source;
  const loadAssetRef = useRef(props.loadAsset);
  loadAssetRef.current = props.loadAsset;
  const shownKey = useRef<string | null>(null);

  const scheduler = useMemo(
    () =>
      new BackgroundScheduler({
        loading: () => {
          setState("loading");
          // Another page's picture must not stay under this page's ink; a resize
          // keeps the old picture, stretched, until the new one is ready.
          const key = sourceKey(sourceRef.current);
          if (shownKey.current !== key && backgroundRef.current) showPicture(backgroundRef.current);
          shownKey.current = key;
        },
        draw: (request: BackgroundRequest, isCurrent: () => boolean) => {
          paintBackground(sourceRef.current, request, isCurrent, loadAssetRef.current).then(
            (canvas) => {
              const box = backgroundRef.current;
              if (!canvas || !box) return;
              // The finished canvas takes the old one's place: no copy of its pixels.
              canvas.className = "pg-canvas";
              showPicture(box, canvas);
              setState("ready");
            },
            (failure: unknown) => {
              if (!isCurrent()) return;
              console.error("页面渲染失败", failure);
              setState("failed");
            },
          );
        },
      }),
    [],
  );

  // Before paint, so a turned page never shows a frame with the old state.
  useLayoutEffect(() => {
    scheduler.update({ key, width, height, resolution });
  }, [scheduler, key, width, height, resolution]);
  useEffect(() => {
    const box = backgroundRef.current;
    return () => {
      scheduler.dispose();
      if (box) showPicture(box);
    };
  }, [scheduler]);

  return (
    <div className="pg" style={{ width, height }} data-page-id={page.id} data-state={state}>
      <div ref={backgroundRef} className="pg-bg" />
      {state === "loading" && <div className="pg-sheen" aria-hidden="true" />}
      {state === "failed" && <div className="pg-error">{PAGE_FAILED_TEXT}</div>}
      <InkCanvas
        pageId={page.id}
        width={width}
        height={height}
        strokes={props.strokes}
        setting={props.setting}
        interactive={props.editable ?? true}
        zoomStep={zoomStep}
        onCommit={props.onCommit}
        pen={props.pen}
        selected={props.selected}
        onSelect={props.onSelect}
        onTransformSelection={props.onTransformSelection}
        selectionActions={props.selectionActions}
      />
    </div>
  );
});
