import { useEffect, useLayoutEffect, useRef, useState, type MouseEvent, type PointerEvent } from "react";
import type { PageSource } from "../store";
import { renderPdfTextLayer, type PdfTextLayer } from "../render";
import type { AssetLoader } from "./assets";
import { normalize, rawText } from "./find";
import "./textLayer.css";

/** A match on this page, in its normalised text. */
export interface PageMark {
  start: number;
  end: number;
  current: boolean;
}

export interface PageTextLayerProps {
  source: PageSource;
  /** CSS pixels at zoom 1. */
  width: number;
  loadAsset: AssetLoader;
  /** The text takes the pointer for selecting (and the ink does not). */
  selectable: boolean;
  marks: readonly PageMark[];
}

interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
  current: boolean;
}

/** The boxes of `marks` over the laid-out spans, as fractions of the layer. */
function markBoxes(layer: PdfTextLayer, container: HTMLElement, marks: readonly PageMark[]): Box[] {
  if (marks.length === 0) return [];
  const { raw, starts } = rawText(layer);
  const { toRaw } = normalize(raw);
  const frame = container.getBoundingClientRect();
  if (frame.width === 0 || frame.height === 0) return [];
  const boxes: Box[] = [];
  for (const mark of marks) {
    const from = toRaw[mark.start];
    const to = toRaw[mark.end - 1];
    if (from === undefined || to === undefined) continue;
    for (let i = 0; i < layer.items.length; i++) {
      const itemStart = starts[i]!;
      const itemEnd = itemStart + layer.items[i]!.length;
      if (itemEnd <= from || itemStart > to) continue;
      const text = layer.spans[i]?.firstChild;
      if (!text || !text.isConnected) continue;
      const range = document.createRange();
      range.setStart(text, Math.max(0, from - itemStart));
      range.setEnd(text, Math.min(layer.items[i]!.length, to + 1 - itemStart));
      for (const r of range.getClientRects()) {
        boxes.push({
          left: (r.left - frame.left) / frame.width,
          top: (r.top - frame.top) / frame.height,
          width: r.width / frame.width,
          height: r.height / frame.height,
          current: mark.current,
        });
      }
    }
  }
  return boxes;
}

// A press on the text is the selection's: it neither turns nor pans the page.
const keepPress = (event: PointerEvent) => event.stopPropagation();

// Raised on the mouse press, after the web view has placed the selection's
// start (the pointer press comes before it and would be hit-tested too).
function startSelecting(event: MouseEvent<HTMLDivElement>): void {
  const layer = event.currentTarget;
  layer.classList.add("is-dragging");
  const end = () => {
    layer.classList.remove("is-dragging");
    window.removeEventListener("mouseup", end, true);
  };
  window.addEventListener("mouseup", end, true);
}

/** The page's text as transparent, selectable spans, and the marks of search matches under the ink. */
export function PageTextLayer({ source, width, loadAsset, selectable, marks }: PageTextLayerProps) {
  const container = useRef<HTMLDivElement>(null);
  const [layer, setLayer] = useState<PdfTextLayer | null>(null);
  const [boxes, setBoxes] = useState<Box[]>([]);
  const assetId = source.type === "pdf" ? source.assetId : null;
  const pageNumber = source.type === "pdf" ? source.page : 0;

  useEffect(() => {
    setLayer(null);
    const element = container.current;
    if (!assetId || !element || width <= 0) return;
    let current = true;
    let made: PdfTextLayer | null = null;
    void loadAsset(assetId)
      .then((asset) => (asset ? renderPdfTextLayer(asset.id, asset.blob, pageNumber, element, width) : null))
      .then(
        (done) => {
          made = done;
          if (!current || !done) return;
          const end = document.createElement("div");
          end.className = "pg-text-end";
          element.append(end);
          setLayer(done);
        },
        (failure: unknown) => current && console.warn("页面文字排版失败", failure),
      );
    return () => {
      current = false;
      made?.cancel();
    };
  }, [assetId, pageNumber, width, loadAsset]);

  useLayoutEffect(() => {
    const element = container.current;
    setBoxes(layer && element ? markBoxes(layer, element, marks) : []);
  }, [layer, marks]);

  if (!assetId) return null;
  return (
    <>
      <div className="pg-marks" aria-hidden="true">
        {boxes.map((box, i) => (
          <div
            key={i}
            className={`pg-mark${box.current ? " is-current" : ""}`}
            style={{ left: `${box.left * 100}%`, top: `${box.top * 100}%`, width: `${box.width * 100}%`, height: `${box.height * 100}%` }}
          />
        ))}
      </div>
      <div
        ref={container}
        className={`pg-text${selectable ? " is-selectable" : ""}`}
        onPointerDown={selectable ? keepPress : undefined}
        onMouseDown={selectable ? startSelecting : undefined}
      />
    </>
  );
}
