// A second client of the NAS tree, written from the file tables alone and
// sharing no code with the page layer: it builds the JSON by hand in the
// stated key orders, packs points itself, reads files from the served folder
// on disk and writes them over WebDAV like a tablet would.

import { cpSync, existsSync, readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import type { DavServer } from "./davServers";

export interface TabletPoint {
  x: number;
  y: number;
  p: number;
}

export interface TabletStroke {
  id: string;
  tool: "pen" | "highlighter";
  color: string;
  w: number;
  pts: TabletPoint[];
  t: number;
}

export interface TabletInk {
  strokes: TabletStroke[];
  deleted: Record<string, number>;
}

export interface TabletPage {
  id: string;
  kind: "pdf" | "image" | "blank";
  assetId?: string | null;
  pdfPage?: number | null;
  pattern?: string | null;
  width: number;
  height: number;
}

export interface TabletBook {
  id: string;
  title: string;
  color: string;
  sortOrder?: number;
  createdAt: number;
  updatedAt: number;
  pages: TabletPage[];
  pdf?: Uint8Array;
  images?: Record<string, Uint8Array>;
  cover?: Uint8Array;
  ink?: Record<string, TabletInk>;
  /** Leave out the "ink" folder, as a tablet that wrote no ink might. */
  withoutInkFolder?: boolean;
}

export function packPts(points: readonly TabletPoint[]): string {
  const bytes = Buffer.alloc(points.length * 12);
  points.forEach((pt, i) => {
    bytes.writeFloatLE(pt.x, i * 12);
    bytes.writeFloatLE(pt.y, i * 12 + 4);
    bytes.writeFloatLE(pt.p, i * 12 + 8);
  });
  return bytes.toString("base64");
}

export function unpackPts(text: string): TabletPoint[] {
  const bytes = Buffer.from(text, "base64");
  const out: TabletPoint[] = [];
  for (let at = 0; at + 12 <= bytes.length; at += 12) {
    out.push({ x: bytes.readFloatLE(at), y: bytes.readFloatLE(at + 4), p: bytes.readFloatLE(at + 8) });
  }
  return out;
}

/** What a float goes through on the NAS: single precision. */
export const f32 = (value: number) => Math.fround(value);

const q = (text: string) => JSON.stringify(text);
const n = (value: number | null | undefined) => (value === null || value === undefined ? "null" : String(value));
const s = (value: string | null | undefined) => (value === null || value === undefined ? "null" : q(value));

export function metaText(book: TabletBook): string {
  return (
    `{"id":${q(book.id)},"title":${q(book.title)},"color":${q(book.color)},"pageCount":${book.pages.length},` +
    `"sortOrder":${book.sortOrder ?? 0},"createdAt":${book.createdAt},"updatedAt":${book.updatedAt}}`
  );
}

export function pagesText(bookId: string, pages: readonly TabletPage[]): string {
  const entries = pages.map(
    (p, order) =>
      `{"id":${q(p.id)},"order":${order},"kind":${q(p.kind)},"assetId":${s(p.assetId)},"pdfPage":${n(p.pdfPage)},` +
      `"pattern":${s(p.pattern)},"width":${p.width},"height":${p.height}}`,
  );
  return `{"bookId":${q(bookId)},"pages":[${entries.join(",")}]}`;
}

export function inkText(pageId: string, ink: TabletInk, writtenAt = Date.now()): string {
  const strokes = [...ink.strokes]
    .sort((a, b) => a.t - b.t)
    .map(
      (st) =>
        `{"id":${q(st.id)},"tool":${q(st.tool)},"color":${q(st.color)},"w":${st.w},"pts":${q(packPts(st.pts))},"t":${st.t}}`,
    );
  const deleted = Object.entries(ink.deleted).map(([id, at]) => `${q(id)}:${at}`);
  return `{"pageId":${q(pageId)},"strokes":[${strokes.join(",")}],"deleted":{${deleted.join(",")}},"updatedAt":${writtenAt}}`;
}

interface RawInk {
  strokes?: { id: string; tool: string; color: string; w: number; pts: string; t: number }[];
  deleted?: Record<string, number>;
}

export class Tablet {
  private strokeCounter = 0;
  constructor(
    readonly server: DavServer,
    /** The configured library folder below the served root. */
    readonly folder: string,
  ) {}

  private url(rel: string, asFolder = false): string {
    const pieces = [this.folder, ...rel.split("/")].filter((p) => p !== "").map(encodeURIComponent);
    return `${this.server.origin}/${pieces.join("/")}${asFolder ? "/" : ""}`;
  }

  private auth(): Record<string, string> {
    return { Authorization: "Basic " + Buffer.from(`${this.server.user}:${this.server.password}`).toString("base64") };
  }

  async request(method: string, rel: string, body?: string | Uint8Array, type?: string): Promise<number> {
    const headers: Record<string, string> = this.auth();
    if (type) headers["Content-Type"] = type;
    const response = await fetch(this.url(rel, method === "MKCOL"), {
      method,
      headers,
      body: body as BodyInit | undefined,
    });
    await response.arrayBuffer();
    if (!response.ok && !(method === "MKCOL" && response.status === 405)) {
      throw new Error(`tablet ${method} ${rel}: ${response.status}`);
    }
    return response.status;
  }

  put(rel: string, body: string | Uint8Array, type = "application/json; charset=utf-8") {
    return this.request("PUT", rel, body, type);
  }

  mkcol(rel: string) {
    return this.request("MKCOL", rel);
  }

  protected disk(rel: string): string {
    return path.join(this.server.root, this.folder, ...rel.split("/"));
  }

  exists(rel: string): boolean {
    return existsSync(this.disk(rel));
  }

  readText(rel: string): string | null {
    return existsSync(this.disk(rel)) ? readFileSync(this.disk(rel), "utf8") : null;
  }

  readBytes(rel: string): Uint8Array | null {
    return existsSync(this.disk(rel)) ? new Uint8Array(readFileSync(this.disk(rel))) : null;
  }

  list(rel: string): string[] {
    return existsSync(this.disk(rel)) ? readdirSync(this.disk(rel)).sort() : [];
  }

  /** Copies a folder with everything in it, as a file manager on the NAS does. */
  copyFolder(from: string, to: string): void {
    // Apache's own property store is not the library's.
    cpSync(this.disk(from), this.disk(to), { recursive: true, filter: (source) => path.basename(source) !== ".DAV" });
  }

  bookIds(): string[] {
    return this.list("books").filter((name) => name !== ".DAV");
  }

  deletedIds(): string[] {
    return this.list("deleted/books").map((name) => name.replace(/\.json$/, ""));
  }

  meta(bookId: string): Record<string, unknown> | null {
    const text = this.readText(`books/${bookId}/meta.json`);
    return text === null ? null : JSON.parse(text);
  }

  pages(bookId: string): (TabletPage & { order: number })[] {
    const text = this.readText(`books/${bookId}/pages.json`);
    if (text === null) return [];
    return (JSON.parse(text) as { pages: (TabletPage & { order: number })[] }).pages;
  }

  ink(bookId: string, pageId: string): TabletInk | null {
    const text = this.readText(`books/${bookId}/ink/${pageId}.json`);
    if (text === null) return null;
    const raw = JSON.parse(text) as RawInk;
    return {
      strokes: (raw.strokes ?? []).map((st) => ({
        id: st.id,
        tool: st.tool === "highlighter" ? "highlighter" : "pen",
        color: st.color,
        w: st.w,
        pts: unpackPts(st.pts),
        t: st.t,
      })),
      deleted: raw.deleted ?? {},
    };
  }

  async writeBook(book: TabletBook): Promise<void> {
    const dir = `books/${book.id}`;
    await this.mkcol("books");
    await this.mkcol(dir);
    await this.put(`${dir}/meta.json`, metaText(book));
    await this.put(`${dir}/pages.json`, pagesText(book.id, book.pages));
    if (book.pdf) await this.put(`${dir}/source.pdf`, book.pdf, "application/pdf");
    if (book.images) {
      await this.mkcol(`${dir}/images`);
      for (const [pageId, bytes] of Object.entries(book.images)) {
        await this.put(`${dir}/images/${pageId}.bin`, bytes, "image/png");
      }
    }
    if (book.cover) await this.put(`${dir}/cover.jpg`, book.cover, "image/jpeg");
    if (!book.withoutInkFolder) await this.mkcol(`${dir}/ink`);
    for (const [pageId, ink] of Object.entries(book.ink ?? {})) await this.writeInk(book.id, pageId, ink);
  }

  async writePages(bookId: string, pages: readonly TabletPage[]): Promise<void> {
    await this.put(`books/${bookId}/pages.json`, pagesText(bookId, pages));
  }

  async writeInk(bookId: string, pageId: string, ink: TabletInk): Promise<void> {
    await this.put(`books/${bookId}/ink/${pageId}.json`, inkText(pageId, ink));
  }

  async markDeleted(bookId: string): Promise<void> {
    await this.mkcol("deleted");
    await this.mkcol("deleted/books");
    await this.put(`deleted/books/${bookId}.json`, `{"deletedAt":${Date.now()}}`);
  }

  newStroke(fields: Partial<TabletStroke> = {}): TabletStroke {
    this.strokeCounter++;
    return {
      id: `tab_${this.strokeCounter}_${Math.random().toString(36).slice(2, 7)}`,
      tool: "pen",
      color: "#8C4A3C",
      w: 3,
      pts: [
        { x: 0.1 * this.strokeCounter, y: 0.2, p: 0.5 },
        { x: 0.3, y: 0.4 + this.strokeCounter / 1000, p: 0.7 },
      ],
      t: Date.now(),
      ...fields,
    };
  }

  /** Adds strokes to a page's stroke file as the tablet would: read, change, write back whole. */
  async addStrokes(bookId: string, pageId: string, strokes: TabletStroke[]): Promise<void> {
    const ink = this.ink(bookId, pageId) ?? { strokes: [], deleted: {} };
    ink.strokes.push(...strokes);
    await this.writeInk(bookId, pageId, ink);
  }

  async eraseStrokes(bookId: string, pageId: string, ids: string[], at = Date.now()): Promise<void> {
    const ink = this.ink(bookId, pageId) ?? { strokes: [], deleted: {} };
    ink.strokes = ink.strokes.filter((st) => !ids.includes(st.id));
    for (const id of ids) ink.deleted[id] = at;
    await this.writeInk(bookId, pageId, ink);
  }

  /** A changed selection as the tablet stores it: new strokes and the old ones erased, in one write of the page's file. */
  async replaceStrokes(bookId: string, pageId: string, strokes: TabletStroke[], ids: string[], at = Date.now()): Promise<void> {
    const ink = this.ink(bookId, pageId) ?? { strokes: [], deleted: {} };
    ink.strokes = ink.strokes.filter((st) => !ids.includes(st.id));
    for (const id of ids) ink.deleted[id] = at;
    ink.strokes.push(...strokes);
    await this.writeInk(bookId, pageId, ink);
  }
}
