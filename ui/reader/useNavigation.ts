import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { Page } from "../store";
import type { PdfTarget } from "../render";
import type { AssetLoader } from "./assets";
import { PAGE_NOT_IN_BOOK, loadContents, pdfAssetsOf, resolveTarget, type BookContents } from "./navigation";
import { REFUSED_LINK, openableUrl } from "./external";

/** The outlines of the book's PDFs, read again only when the book gains or loses a PDF. */
export function useContents(pages: readonly Page[], loadAsset: AssetLoader): BookContents[] {
  const assets = pdfAssetsOf(pages).join("\n");
  const pagesRef = useRef(pages);
  pagesRef.current = pages;
  const [contents, setContents] = useState<BookContents[]>([]);
  useEffect(() => {
    if (!assets) {
      setContents([]);
      return;
    }
    let current = true;
    void loadContents(pagesRef.current, loadAsset).then((loaded) => current && setContents(loaded));
    return () => {
      current = false;
    };
  }, [assets, loadAsset]);
  return contents;
}

export interface LinkActions {
  goToPage: (index: number) => void;
  showNotice: (text: string) => void;
}

/**
 * Follows bookmarks and links: a page of the book is turned to, an address
 * outside waits for the user's yes in `pendingUrl`, anything else is named in a notice.
 */
export function useLinkFollower(pages: readonly Page[], loadAsset: AssetLoader, actions: LinkActions) {
  const [pendingUrl, setPendingUrl] = useState<string | null>(null);
  const latest = useRef({ pages, actions });
  latest.current = { pages, actions };
  const follow = useCallback(
    async (assetId: string, target: PdfTarget) => {
      const destination = await resolveTarget(assetId, target, latest.current.pages, loadAsset).catch((failure: unknown) => {
        console.warn("链接目标读取失败", failure);
        return { kind: "missing" } as const;
      });
      const { actions: now } = latest.current;
      if (destination.kind === "page") now.goToPage(destination.index);
      else if (destination.kind === "external") {
        const url = openableUrl(destination.url);
        if (url) setPendingUrl(url);
        else now.showNotice(REFUSED_LINK);
      } else now.showNotice(PAGE_NOT_IN_BOOK);
    },
    [loadAsset],
  );
  return useMemo(() => ({ follow, pendingUrl, dismiss: () => setPendingUrl(null) }), [follow, pendingUrl]);
}
