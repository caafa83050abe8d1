// What a PDF offers for finding one's way: its outline (bookmarks) and the
// links on its pages, with their destinations resolved to page numbers.

import type { PdfDocument } from "./pdf";

/** Where a bookmark or a link leads: a page of the same PDF, or an address outside. */
export type PdfTarget = { kind: "page"; dest: string | unknown[] } | { kind: "external"; url: string } | { kind: "none" };

export interface OutlineEntry {
  title: string;
  target: PdfTarget;
  /** Shown with its children open (the PDF's own choice; open unless it says closed). */
  open: boolean;
  items: OutlineEntry[];
}

export interface PdfLink {
  /** The link's rectangle as fractions of the page's width and height, from the top left. */
  left: number;
  top: number;
  width: number;
  height: number;
  target: PdfTarget;
}

interface RawTarget {
  dest?: string | unknown[] | null;
  url?: string | null;
  unsafeUrl?: string;
}

function targetOf(raw: RawTarget): PdfTarget {
  if (raw.dest && (typeof raw.dest === "string" || Array.isArray(raw.dest))) return { kind: "page", dest: raw.dest };
  // pdf.js keeps only addresses it considers valid in `url`; the raw text is kept
  // too, so that a refused scheme can be named to the user instead of doing nothing.
  const url = raw.url ?? raw.unsafeUrl;
  if (url) return { kind: "external", url };
  return { kind: "none" };
}

interface RawOutline extends RawTarget {
  title: string;
  count?: number;
  items: RawOutline[];
}

function outlineOf(items: readonly RawOutline[]): OutlineEntry[] {
  return items.map((item) => ({
    title: item.title.replace(/\s+/g, " ").trim(),
    target: targetOf(item),
    open: item.count === undefined || item.count >= 0,
    items: outlineOf(item.items ?? []),
  }));
}

export async function pdfOutline(doc: PdfDocument): Promise<OutlineEntry[]> {
  return outlineOf(((await doc.getOutline()) ?? []) as RawOutline[]);
}

/** The 1-based page number a destination points at, or null when it points nowhere in the document. */
export async function pdfDestinationPage(doc: PdfDocument, dest: string | unknown[]): Promise<number | null> {
  const explicit = typeof dest === "string" ? await doc.getDestination(dest) : dest;
  if (!explicit || explicit.length === 0) return null;
  const ref = explicit[0];
  let index: number | null = null;
  if (typeof ref === "number" && Number.isInteger(ref)) index = ref;
  else if (ref && typeof ref === "object" && "num" in ref) {
    try {
      index = await doc.getPageIndex(ref as Parameters<PdfDocument["getPageIndex"]>[0]);
    } catch {
      return null;
    }
  }
  return index !== null && index >= 0 && index < doc.numPages ? index + 1 : null;
}

interface RawAnnotation extends RawTarget {
  subtype?: string;
  rect?: number[];
}

export async function pdfPageLinks(doc: PdfDocument, pageNumber: number): Promise<PdfLink[]> {
  const page = await doc.getPage(pageNumber);
  const viewport = page.getViewport({ scale: 1 });
  const annotations = (await page.getAnnotations({ intent: "display" })) as RawAnnotation[];
  const links: PdfLink[] = [];
  for (const annotation of annotations) {
    if (annotation.subtype !== "Link" || !annotation.rect || annotation.rect.length !== 4) continue;
    const target = targetOf(annotation);
    if (target.kind === "none") continue;
    const [ax, ay, bx, by] = annotation.rect as [number, number, number, number];
    const [x1, y1] = viewport.convertToViewportPoint(ax, ay) as [number, number];
    const [x2, y2] = viewport.convertToViewportPoint(bx, by) as [number, number];
    const left = Math.min(x1, x2) / viewport.width;
    const top = Math.min(y1, y2) / viewport.height;
    const width = Math.abs(x2 - x1) / viewport.width;
    const height = Math.abs(y2 - y1) / viewport.height;
    if (width > 0 && height > 0) links.push({ left, top, width, height, target });
  }
  return links;
}
