import type {
  PageCapabilities,
  PageFields,
  PageKind,
  PageKindFields,
  PageSource,
} from "./types";

let idCounter = 0;

// Time, a per-run counter and a few random characters: the counter keeps ids
// made in the same millisecond apart, the random part keeps devices apart.
export function newId(prefix = "id"): string {
  idCounter += 1;
  const random = Math.random().toString(36).split(".")[1] ?? "";
  return `${prefix}_${Date.now().toString(36)}_${idCounter.toString(36)}_${random.slice(0, 5)}`;
}

export const coverPalette: readonly string[] = Object.freeze([
  "#3E5C4B",
  "#8C4A3C",
  "#2E4057",
  "#6B5B3E",
  "#4A3B4F",
  "#4A5B4A",
  "#7A3E48",
  "#3A4A5C",
]);

export function coverColorFor(title: string): string {
  let h = 0;
  for (let i = 0; i < title.length; i++) {
    h = (Math.imul(h, 31) + title.charCodeAt(i)) >>> 0;
  }
  return coverPalette[h % coverPalette.length];
}

export const pageCapabilities: Readonly<Record<PageKind, Readonly<PageCapabilities>>> = Object.freeze({
  pdf: Object.freeze({ text: true, vector: true, reflow: false }),
  image: Object.freeze({ text: false, vector: false, reflow: false }),
  blank: Object.freeze({ text: false, vector: true, reflow: false }),
});

/** A4 at 96 per inch: the size of every blank page. */
export const defaultPageSize: Readonly<{ width: number; height: number }> = Object.freeze({
  width: 794,
  height: 1123,
});

function nonEmpty(text: string | null | undefined): text is string {
  return typeof text === "string" && text.length > 0;
}

// A pdf or image page that lost its asset shows as a ruled sheet rather than failing.
export function sourceOf(page: PageKindFields): PageSource {
  if (page.kind === "pdf" && nonEmpty(page.assetId)) {
    return { type: "pdf", assetId: page.assetId, page: page.pdfPage ?? 1 };
  }
  if (page.kind === "image" && nonEmpty(page.assetId)) {
    return { type: "image", assetId: page.assetId };
  }
  return { type: "blank", pattern: page.pattern ?? "ruled" };
}

export function pageFieldsOf(source: PageSource): PageFields {
  switch (source.type) {
    case "pdf":
      return { kind: "pdf", assetId: source.assetId, pdfPage: source.page };
    case "image":
      return { kind: "image", assetId: source.assetId };
    case "blank":
      return { kind: "blank", pattern: source.pattern };
  }
}

export function assetIdOf(source: PageSource): string | undefined {
  return source.type === "blank" ? undefined : source.assetId;
}

export function sourceKey(source: PageSource): string {
  switch (source.type) {
    case "pdf":
      return `pdf:${source.assetId}:${source.page}`;
    case "image":
      return `image:${source.assetId}`;
    case "blank":
      return `blank:${source.pattern}`;
  }
}

export function bookTombstoneId(bookId: string): string {
  return `tomb_b_${bookId}`;
}

export function pageTombstoneId(pageId: string): string {
  return `tomb_p_${pageId}`;
}

export function strokeTombstoneId(pageId: string, strokeId: string): string {
  return `tomb_s_${pageId}_${strokeId}`;
}
