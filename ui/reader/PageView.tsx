import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { sourceKey, sourceOf, type Page, type Stroke } from "../store";
import { InkCanvas, drawingResolution, type InkSetting, type PenPresence, type SelectionTransform } from "../ink";
import { BackgroundScheduler, type BackgroundRequest } from "./background";
import type { AssetLoader } from "./assets";
import { paintBackground } from "./paintBackground";
import { recycleCanvas } from "../render";
import { pictureKey, type PagePictures } from "./pictures";
import { PageLinks } from "./PageLinks";
import { PageTextLayer, type PageMark } from "./PageTextLayer";
import type { PdfTarget } from "../render";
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
  /** Pictures drawn ahead, shared by the reader's views; the pictures this view stops showing go there too. */
  pictures?: PagePictures;
  /** Follows a link of the page's PDF; without it the page shows no links. */
  onLink?: (assetId: string, target: PdfTarget) => void;
  /** Lay out the page's text: for selecting it, or to mark the matches of a search. */
  text?: { selectable: boolean; marks: readonly PageMark[] };
  /** The selected strokes of this page, and what the canvas reports about the selection. */
  selected?: ReadonlySet<string>;
  onSelect?: (ids: string[]) => void;
  onTransformSelection?: (t: SelectionTransform) => void;
  selectionActions?: ReactNode;
}

type BackgroundState = "loading" | "ready" | "failed";

/** Shows `canvas` (or nothing) in the background box; the picture it replaces goes to `retire`. */
function showPicture(box: HTMLElement, canvas?: HTMLCanvasElement, retire: (old: HTMLCanvasElement) => void = recycleCanvas): void {
  const old = [...box.children];
  if (canvas) box.replaceChildren(canvas);
  else box.replaceChildren();
  for (const child of old) if (child instanceof HTMLCanvasElement && child !== canvas) retire(child);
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
  const picturesRef = useRef(props.pictures);
  picturesRef.current = props.pictures;
  // What each finished picture in the box shows, so that it can be kept when it goes.
  const pictureKeys = useMemo(() => new WeakMap<HTMLCanvasElement, string>(), []);

  const scheduler = useMemo(() => {
    const retire = (old: HTMLCanvasElement) => {
      const key = pictureKeys.get(old);
      const pictures = picturesRef.current;
      if (key && pictures) pictures.put(key, old);
      else recycleCanvas(old);
    };
    const show = (canvas: HTMLCanvasElement, key: string) => {
      const box = backgroundRef.current;
      if (!box) return;
      // The finished canvas takes the old one's place: no copy of its pixels.
      canvas.className = "pg-canvas";
      pictureKeys.set(canvas, key);
      showPicture(box, canvas, retire);
      setState("ready");
    };
    const drawNow = (request: BackgroundRequest, isCurrent: () => boolean, key: string) => {
      const ended = picturesRef.current?.beginVisibleDraw();
      paintBackground(sourceRef.current, request, isCurrent, loadAssetRef.current)
        .then(
          (canvas) => canvas && show(canvas, key),
          (failure: unknown) => {
            if (!isCurrent()) return;
            console.error("页面渲染失败", failure);
            setState("failed");
          },
        )
        .finally(() => ended?.());
    };
    return new BackgroundScheduler({
      loading: () => {
        setState("loading");
        // Another page's picture must not stay under this page's ink; a resize
        // keeps the old picture, stretched, until the new one is ready.
        const key = sourceKey(sourceRef.current);
        if (shownKey.current !== key && backgroundRef.current) showPicture(backgroundRef.current, undefined, retire);
        shownKey.current = key;
      },
      draw: (request: BackgroundRequest, isCurrent: () => boolean) => {
        const key = pictureKey(sourceKey(sourceRef.current), request.width, request.height, request.resolution);
        const pictures = picturesRef.current;
        const drawn = pictures?.take(key);
        if (drawn) return show(drawn, key);
        const ahead = pictures?.claim(key);
        if (!ahead) return drawNow(request, isCurrent, key);
        const ended = pictures!.beginVisibleDraw();
        void ahead
          .then((canvas) => {
            if (!canvas) {
              if (isCurrent()) drawNow(request, isCurrent, key);
            } else if (isCurrent()) show(canvas, key);
            else pictures!.put(key, canvas);
          })
          .finally(ended);
      },
    });
  }, [pictureKeys]);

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
      {props.text && props.loadAsset && (
        <PageTextLayer source={source} width={width} loadAsset={props.loadAsset} selectable={props.text.selectable} marks={props.text.marks} />
      )}
      {props.onLink && props.loadAsset && !props.text?.selectable && (
        <PageLinks source={source} loadAsset={props.loadAsset} active={!(props.editable ?? true)} onLink={props.onLink} />
      )}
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
