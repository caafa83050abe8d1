import { useEffect, useState, type PointerEvent } from "react";
import type { PageSource } from "../store";
import { pdfPageLinks, withPdfDocument, type PdfLink, type PdfTarget } from "../render";
import type { AssetLoader } from "./assets";

export interface PageLinksProps {
  source: PageSource;
  loadAsset: AssetLoader;
  /** Links take presses only while the ink canvas does not (reading mode, hand tool). */
  active: boolean;
  onLink: (assetId: string, target: PdfTarget) => void;
}

function useLinks(source: PageSource, loadAsset: AssetLoader): PdfLink[] {
  const [links, setLinks] = useState<PdfLink[]>([]);
  const assetId = source.type === "pdf" ? source.assetId : null;
  const pageNumber = source.type === "pdf" ? source.page : 0;
  useEffect(() => {
    setLinks([]);
    if (!assetId) return;
    let current = true;
    void loadAsset(assetId)
      .then((asset) => (asset ? withPdfDocument(asset.id, asset.blob, (doc) => pdfPageLinks(doc, pageNumber)) : []))
      .then(
        (found) => current && setLinks(found),
        (failure: unknown) => console.warn("链接读取失败", failure),
      );
    return () => {
      current = false;
    };
  }, [assetId, pageNumber, loadAsset]);
  return links;
}

// A press on a link is the link's own: it neither turns nor pans the page.
const keepPress = (event: PointerEvent) => event.stopPropagation();

/** The links of a PDF page as areas over its picture, under the ink. */
export function PageLinks({ source, loadAsset, active, onLink }: PageLinksProps) {
  const links = useLinks(source, loadAsset);
  if (links.length === 0 || source.type !== "pdf") return null;
  return (
    <div className={`pg-links${active ? "" : " is-off"}`}>
      {links.map((link, i) => (
        <a
          key={i}
          className="pg-link"
          href={link.target.kind === "external" ? link.target.url : "#"}
          title={link.target.kind === "external" ? link.target.url : undefined}
          tabIndex={active ? 0 : -1}
          style={{ left: `${link.left * 100}%`, top: `${link.top * 100}%`, width: `${link.width * 100}%`, height: `${link.height * 100}%` }}
          onPointerDown={keepPress}
          onClick={(event) => {
            // The web view never navigates: the reader decides where a link goes.
            event.preventDefault();
            onLink(source.assetId, link.target);
          }}
        />
      ))}
    </div>
  );
}
