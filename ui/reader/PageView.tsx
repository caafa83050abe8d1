import { useEffect, useMemo, useRef, useState } from "react";
import { sourceKey, sourceOf, type Page, type Stroke } from "../store";
import { InkCanvas, drawingResolution, type InkSetting } from "../ink";
import { BackgroundScheduler, type BackgroundRequest } from "./background";
import { paintBackground } from "./paintBackground";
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
}

type BackgroundState = "loading" | "ready" | "failed";

function devicePixelRatio(): number {
  return typeof window !== "undefined" && window.devicePixelRatio > 0 ? window.devicePixelRatio : 1;
}

/** One page: its background, the loading sheen or the failure text, and its ink on top. */
export function PageView(props: PageViewProps) {
  const { page, width, height, zoomStep = 1 } = props;
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [state, setState] = useState<BackgroundState>("loading");
  const source = useMemo(() => sourceOf(page), [page]);
  const key = sourceKey(source);
  const resolution = drawingResolution(zoomStep, devicePixelRatio());

  // The source of the newest request, read when a draw starts.
  const sourceRef = useRef(source);
  sourceRef.current = source;

  const scheduler = useMemo(
    () =>
      new BackgroundScheduler({
        loading: () => setState("loading"),
        draw: (request: BackgroundRequest, isCurrent: () => boolean) => {
          const canvas = canvasRef.current;
          if (!canvas) return;
          paintBackground(sourceRef.current, canvas, request, isCurrent).then(
            (shown) => {
              if (shown) setState("ready");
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

  useEffect(() => {
    scheduler.update({ key, width, height, resolution });
  }, [scheduler, key, width, height, resolution]);
  useEffect(() => () => scheduler.dispose(), [scheduler]);

  return (
    <div className="pg" style={{ width, height }} data-page-id={page.id} data-state={state}>
      <canvas ref={canvasRef} className="pg-canvas" />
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
      />
    </div>
  );
}
