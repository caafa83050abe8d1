// Records of the library, as they are stored in the local database and
// exchanged in backups. Field names are the stored keys.

export type PageKind = "pdf" | "image" | "blank";

export type ToolKind = "pen" | "highlighter";

export interface Book {
  id: string;
  title: string;
  coverColor: string;
  /** "data:image/jpeg;base64,…" picture of the first PDF page, when there is one. */
  coverThumb?: string;
  createdAt: number;
  updatedAt: number;
  lastPageOrder: number;
  lastReadAt?: number;
  pageCount: number;
  sortOrder?: number;
}

export interface Page {
  id: string;
  bookId: string;
  order: number;
  kind: PageKind;
  assetId?: string;
  /** 1-based page number within the PDF. */
  pdfPage?: number;
  pattern?: string;
  width: number;
  height: number;
}

export type PageSource =
  | { type: "pdf"; assetId: string; page: number }
  | { type: "image"; assetId: string }
  | { type: "blank"; pattern: string };

/** The kind-specific fields of a page, as made from a PageSource. */
export type PageFields =
  | { kind: "pdf"; assetId: string; pdfPage: number }
  | { kind: "image"; assetId: string }
  | { kind: "blank"; pattern: string };

/** Anything that carries a page's kind fields; pages from the NAS may hold nulls. */
export interface PageKindFields {
  kind?: string | null;
  assetId?: string | null;
  pdfPage?: number | null;
  pattern?: string | null;
}

export interface PageCapabilities {
  text: boolean;
  vector: boolean;
  reflow: boolean;
}

export interface Asset {
  id: string;
  blob: Blob;
  mime: string;
  name: string;
  size: number;
}

export interface StrokePoint {
  /** Fraction of the page width from the left edge. */
  x: number;
  /** Distance from the top edge, in page widths. */
  y: number;
  /** Pen pressure, 0.05 … 1 (0.5 when the input gives none). */
  p: number;
}

export interface Stroke {
  id: string;
  pageId: string;
  tool: ToolKind;
  color: string;
  /** Thousandths of the page width. */
  width: number;
  points: StrokePoint[];
  createdAt: number;
}

export type TombstoneKind = "book" | "page" | "stroke";

export interface Tombstone {
  id: string;
  kind: TombstoneKind;
  targetId: string;
  ownerId: string;
  deletedAt: number;
}

/** The ink state of one page as sync exchanges it. */
export interface PageInk {
  /** Ordered by ascending createdAt. */
  strokes: Stroke[];
  /** Stroke id → time of deletion. */
  deleted: Record<string, number>;
}

export interface MetaEntry {
  key: string;
  value: unknown;
}

export interface LibraryDump {
  books: Book[];
  pages: Page[];
  strokes: Stroke[];
  assets: Asset[];
}
