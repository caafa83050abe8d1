// The files of the NAS library, shared with the tablet client: their JSON
// keys, key order and encodings are an external interface and must stay
// byte for byte as they are.

import type { Book, Page, PageInk, PageKind, Stroke, StrokePoint, ToolKind } from "../store";
import { defaultPageSize, isErased } from "../store";
import { base64ToBytes, bytesToBase64 } from "./base64";

export { base64ToBytes, bytesToBase64 } from "./base64";

/** A book's "meta.json" as read. */
export interface NasBookMeta {
  id: string;
  title: string;
  color: string;
  pageCount: number;
  sortOrder: number;
  createdAt: number;
  updatedAt: number;
}

export const DEFAULT_BOOK_TITLE = "未命名";
export const DEFAULT_BOOK_COLOR = "#3E5C4B";
export const DEFAULT_STROKE_COLOR = "#1F3A5F";
export const DEFAULT_STROKE_WIDTH = 2.5;

type JsonObject = Record<string, unknown>;

function isObject(value: unknown): value is JsonObject {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isNonEmptyText(value: unknown): value is string {
  return typeof value === "string" && value.length > 0;
}

function isFiniteNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

// Some writers put a byte-order mark before the JSON; readers skip one.
const withoutBom = (text: string) => (text.charCodeAt(0) === 0xfeff ? text.slice(1) : text);

// Array.prototype.sort is stable, so equal keys keep their given order.
function sortedBy<T>(items: readonly T[], key: (item: T) => number): T[] {
  return [...items].sort((a, b) => key(a) - key(b));
}

// --- packed points ---

const POINT_BYTES = 12;

export function packPoints(points: readonly StrokePoint[]): string {
  if (points.length === 0) return "";
  const bytes = new Uint8Array(points.length * POINT_BYTES);
  const view = new DataView(bytes.buffer);
  points.forEach((point, k) => {
    view.setFloat32(k * POINT_BYTES, point.x, true);
    view.setFloat32(k * POINT_BYTES + 4, point.y, true);
    view.setFloat32(k * POINT_BYTES + 8, point.p, true);
  });
  return bytesToBase64(bytes);
}

/** The points; one with a value that is not a finite number is left out (see `unpackPointsCounted`). */
export function unpackPoints(value: unknown): StrokePoint[] {
  return unpackPointsCounted(value).points;
}

export function unpackPointsCounted(value: unknown): { points: StrokePoint[]; dropped: number } {
  const none = { points: [], dropped: 0 };
  if (typeof value !== "string" || value === "") return none;
  let bytes: Uint8Array;
  try {
    bytes = base64ToBytes(value);
  } catch {
    return none;
  }
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const points: StrokePoint[] = [];
  let dropped = 0;
  for (let at = 0; at + POINT_BYTES <= bytes.length; at += POINT_BYTES) {
    const point = { x: view.getFloat32(at, true), y: view.getFloat32(at + 4, true), p: view.getFloat32(at + 8, true) };
    if (Number.isFinite(point.x) && Number.isFinite(point.y) && Number.isFinite(point.p)) points.push(point);
    else dropped++;
  }
  return { points, dropped };
}

// --- meta.json ---

export function writeMetaJson(book: Book, pageCount: number): string {
  return JSON.stringify({
    id: book.id,
    title: book.title,
    color: book.coverColor,
    pageCount,
    sortOrder: book.sortOrder ?? 0,
    createdAt: book.createdAt,
    updatedAt: book.updatedAt,
  });
}

export function readMetaJson(text: string): NasBookMeta | null {
  let root: unknown;
  try {
    root = JSON.parse(withoutBom(text));
  } catch {
    return null;
  }
  if (!isObject(root) || typeof root.id !== "string") return null;
  const now = Date.now();
  return {
    id: root.id,
    title: isNonEmptyText(root.title) ? root.title : DEFAULT_BOOK_TITLE,
    color: isNonEmptyText(root.color) ? root.color : DEFAULT_BOOK_COLOR,
    pageCount: isFiniteNumber(root.pageCount) ? root.pageCount : 0,
    sortOrder: isFiniteNumber(root.sortOrder) ? root.sortOrder : 0,
    createdAt: isFiniteNumber(root.createdAt) ? root.createdAt : now,
    updatedAt: isFiniteNumber(root.updatedAt) ? root.updatedAt : now,
  };
}

// --- pages.json ---

export function writePagesJson(bookId: string, pages: readonly Page[]): string {
  return JSON.stringify({
    bookId,
    // The position in the list: stored orders may have gaps after a deletion.
    pages: sortedBy(pages, (p) => p.order).map((p, k) => ({
      id: p.id,
      order: k,
      kind: p.kind,
      assetId: p.assetId ?? null,
      pdfPage: p.pdfPage ?? null,
      pattern: p.pattern ?? null,
      width: p.width,
      height: p.height,
    })),
  });
}

const PAGE_KINDS: readonly string[] = ["pdf", "image", "blank"];

/** A page list whose fields have the wrong types: stored, they would break the reader and every backup. */
export class NasFormatError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "NasFormatError";
  }
}

const optionalFieldOk: Record<"assetId" | "pdfPage" | "pattern", (value: unknown) => boolean> = {
  assetId: isNonEmptyText,
  pdfPage: (value) => Number.isInteger(value) && (value as number) >= 1,
  pattern: (value) => typeof value === "string",
};

/**
 * Pages with order 0…n−1; throws when the text is not JSON (or is the JSON
 * null), and NasFormatError for a page whose assetId, pdfPage or pattern has
 * the wrong type.
 */
export function readPagesJson(text: string, bookId: string): Page[] {
  const root: unknown = JSON.parse(withoutBom(text));
  if (root === null) throw new TypeError("pages.json 的内容是 null");
  const entries = (root as { pages?: unknown }).pages;
  const pages: Page[] = [];
  for (const entry of Array.isArray(entries) ? entries : []) {
    if (!isObject(entry) || !isNonEmptyText(entry.id)) continue;
    for (const [key, ok] of Object.entries(optionalFieldOk)) {
      const value = entry[key];
      if (value !== undefined && value !== null && !ok(value)) {
        throw new NasFormatError(`pages.json 里页面 ${entry.id} 的 ${key} 是 ${JSON.stringify(value)}，不符合格式`);
      }
    }
    const kind: PageKind = PAGE_KINDS.includes(entry.kind as string) ? (entry.kind as PageKind) : "blank";
    const page: Page = {
      id: entry.id,
      bookId,
      order: isFiniteNumber(entry.order) ? entry.order : 0,
      kind,
      width: typeof entry.width === "number" && entry.width > 0 ? entry.width : defaultPageSize.width,
      height: typeof entry.height === "number" && entry.height > 0 ? entry.height : defaultPageSize.height,
    };
    if (entry.assetId !== undefined && entry.assetId !== null) page.assetId = entry.assetId as string;
    if (entry.pdfPage !== undefined && entry.pdfPage !== null) page.pdfPage = entry.pdfPage as number;
    if (entry.pattern !== undefined && entry.pattern !== null) page.pattern = entry.pattern as string;
    else if (kind === "blank") page.pattern = "ruled";
    pages.push(page);
  }
  return sortedBy(pages, (p) => p.order).map((p, k) => ({ ...p, order: k }));
}

// --- ink/{pageId}.json ---

export function writeInkJson(pageId: string, ink: PageInk): string {
  return JSON.stringify({
    pageId,
    strokes: sortedBy(ink.strokes, (s) => s.createdAt).map((s) => ({
      id: s.id,
      tool: s.tool,
      color: s.color,
      w: s.width,
      pts: packPoints(s.points),
      t: s.createdAt,
    })),
    deleted: ink.deleted,
    updatedAt: Date.now(),
  });
}

export function readInkJson(text: string, pageId: string): PageInk | null {
  return readInkFile(text, pageId)?.ink ?? null;
}

/**
 * A stroke file as read, with the count of values left out: points with a
 * value that is not a finite number, strokes left without points or with a
 * time that is not one, deletions whose time is not one.
 */
export function readInkFile(text: string, pageId: string): { ink: PageInk; dropped: number } | null {
  let root: unknown;
  try {
    root = JSON.parse(withoutBom(text));
  } catch {
    return null;
  }
  if (root === null) return null;
  let dropped = 0;
  const file = root as { strokes?: unknown; deleted?: unknown };
  const strokes: Stroke[] = [];
  for (const entry of Array.isArray(file.strokes) ? file.strokes : []) {
    if (!isObject(entry) || !isNonEmptyText(entry.id)) continue;
    const tool: ToolKind = entry.tool === "highlighter" ? "highlighter" : "pen";
    const unpacked = unpackPointsCounted(entry.pts);
    dropped += unpacked.dropped;
    const createdAt = typeof entry.t === "number" ? entry.t : 0;
    if ((unpacked.dropped > 0 && unpacked.points.length === 0) || !Number.isFinite(createdAt)) {
      dropped++;
      continue;
    }
    strokes.push({
      id: entry.id,
      pageId,
      tool,
      color: isNonEmptyText(entry.color) ? entry.color : DEFAULT_STROKE_COLOR,
      width: isFiniteNumber(entry.w) && entry.w > 0 ? entry.w : DEFAULT_STROKE_WIDTH,
      points: unpacked.points,
      createdAt,
    });
  }
  const deleted: Record<string, number> = {};
  if (isObject(file.deleted)) {
    for (const [id, at] of Object.entries(file.deleted)) {
      if (isFiniteNumber(at)) deleted[id] = at;
      else if (typeof at === "number") dropped++;
    }
  }
  return { ink: { strokes, deleted }, dropped };
}

// --- ink merge ---

export function inkStamp(ink: PageInk): number {
  let stamp = 0;
  for (const stroke of ink.strokes) stamp = Math.max(stamp, stroke.createdAt);
  for (const at of Object.values(ink.deleted)) stamp = Math.max(stamp, at);
  return stamp;
}

/** Remote versions of a stroke win; a deletion on either side removes the stroke on both. */
export function mergePageInk(local: PageInk, remote: PageInk): PageInk {
  const byId = new Map<string, Stroke>();
  for (const stroke of local.strokes) byId.set(stroke.id, stroke);
  for (const stroke of remote.strokes) byId.set(stroke.id, stroke);
  const deleted: Record<string, number> = {};
  for (const id of new Set([...Object.keys(local.deleted), ...Object.keys(remote.deleted)])) {
    deleted[id] = Math.max(local.deleted[id] ?? 0, remote.deleted[id] ?? 0);
  }
  const kept = [...byId.values()].filter((s) => !isErased(s.createdAt, Object.hasOwn(deleted, s.id) ? deleted[s.id] : undefined));
  return { strokes: sortedBy(kept, (s) => s.createdAt), deleted };
}

/** Compares stroke ids and deletions only, not stroke contents. */
export function inkDiffers(a: PageInk, b: PageInk): boolean {
  if (a.strokes.length !== b.strokes.length) return true;
  const ids = new Set(b.strokes.map((s) => s.id));
  if (a.strokes.some((s) => !ids.has(s.id))) return true;
  const aKeys = Object.keys(a.deleted);
  if (aKeys.length !== Object.keys(b.deleted).length) return true;
  return aKeys.some((id) => !Object.hasOwn(b.deleted, id) || b.deleted[id] !== a.deleted[id]);
}

// --- data URLs ---

export function parseDataUrl(text: string): { bytes: Uint8Array; mime: string } | null {
  const match = /^data:([^;,]*)(;base64)?,(.*)$/s.exec(text);
  if (!match) return null;
  const mime = match[1] || "image/jpeg";
  try {
    const bytes = match[2] ? base64ToBytes(match[3]!) : new TextEncoder().encode(decodeURIComponent(match[3]!));
    return { bytes, mime };
  } catch {
    return null;
  }
}

export function toDataUrl(bytes: Uint8Array, mime = "image/jpeg"): string {
  return `data:${mime};base64,${bytesToBase64(bytes)}`;
}

// --- the one-PDF rule ---

/** The PDF assets the pages draw from. */
export function pdfAssets(pages: readonly Page[]): Set<string> {
  const ids = new Set<string>();
  for (const page of pages) if (page.kind === "pdf" && page.assetId) ids.add(page.assetId);
  return ids;
}

export function singlePdfAsset(pages: readonly Page[]): string | undefined {
  const ids = pdfAssets(pages);
  return ids.size === 1 ? [...ids][0] : undefined;
}

export const SEVERAL_PDFS_TEXT =
  "这本书里有多个 PDF 源。NAS 格式一本书只能带一个 PDF，请先把追加的内容合并成一个文件";

export function nasFormatProblem(pages: readonly Page[]): string | undefined {
  for (const page of pages) {
    const n = page.order + 1;
    if (page.kind === "pdf" && !page.assetId) return `第 ${n} 页缺少 PDF 源`;
    if (page.kind === "pdf" && !(typeof page.pdfPage === "number" && page.pdfPage >= 1)) return `第 ${n} 页缺少页码`;
    if (page.kind === "image" && !page.assetId) return `第 ${n} 页缺少图片`;
  }
  return pdfAssets(pages).size > 1 ? SEVERAL_PDFS_TEXT : undefined;
}

// --- ids that arrive from the NAS ---

// Book folder names, page ids and stroke-file names become parts of request
// paths and database keys; one that is a path step or holds a separator
// would address other files on the share.
export function isSafeNasId(id: string): boolean {
  return id !== "" && id !== "." && id !== ".." && !/[/\\\p{Cc}]/u.test(id);
}

/** The per-book error text for an id that is refused. */
export function unsafeNasIdText(id: string): string {
  return `NAS 上的名称 ${JSON.stringify(id)} 不能用作文件名，已跳过`;
}
