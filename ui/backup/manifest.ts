// The archive's "pennark.json": its shape, and the check that refuses a
// manifest whose records would break the shelf or the reader once stored.
import { defaultPageSize, type Book, type Page, type Stroke } from "../store";
import { DEFAULT_BOOK_COLOR, DEFAULT_BOOK_TITLE, DEFAULT_STROKE_COLOR, DEFAULT_STROKE_WIDTH } from "../nas";

export interface AssetEntry {
  id: string;
  mime: string;
  name: string;
  size: number;
  path: string;
}

export interface BackupManifest {
  version: 1;
  app: "pennark";
  exportedAt: number;
  books: Book[];
  pages: Page[];
  strokes: Stroke[];
  assets: AssetEntry[];
}

/** The manifest's lists once checked; a list the manifest lacks is empty. */
export interface ManifestLists {
  books: Book[];
  pages: Page[];
  strokes: Stroke[];
  assets: AssetEntry[];
}

export function assetPath(assetId: string): string {
  return `assets/${assetId}.bin`;
}

type FieldType = "id" | "string" | "number" | "points";

interface FieldRule {
  key: string;
  type: FieldType;
  optional?: boolean;
}

const required = (key: string, type: FieldType): FieldRule => ({ key, type });
const optional = (key: string, type: FieldType): FieldRule => ({ key, type, optional: true });

// Only what every record of its kind carries is required. A page's kind fields
// (assetId, pdfPage, pattern) stay optional: pages read from the NAS may lack
// them, the renderer copes, and refusing them would make such a library's own
// backup unrestorable.
const rules: Record<keyof ManifestLists, { label: string; fields: FieldRule[] }> = {
  books: {
    label: "书",
    fields: [
      required("id", "id"),
      required("title", "string"),
      required("coverColor", "string"),
      optional("coverThumb", "string"),
      required("createdAt", "number"),
      required("updatedAt", "number"),
      required("lastPageOrder", "number"),
      required("pageCount", "number"),
      optional("lastReadAt", "number"),
      optional("sortOrder", "number"),
    ],
  },
  pages: {
    label: "页面",
    fields: [
      required("id", "id"),
      required("bookId", "string"),
      required("order", "number"),
      required("kind", "string"),
      optional("assetId", "string"),
      optional("pdfPage", "number"),
      optional("pattern", "string"),
      required("width", "number"),
      required("height", "number"),
    ],
  },
  strokes: {
    label: "手写标注",
    fields: [
      required("id", "id"),
      required("pageId", "string"),
      required("tool", "string"),
      required("color", "string"),
      required("width", "number"),
      required("points", "points"),
      required("createdAt", "number"),
    ],
  },
  assets: {
    label: "附件",
    fields: [
      required("id", "id"),
      required("mime", "string"),
      required("name", "string"),
      required("size", "number"),
      required("path", "string"),
    ],
  },
};

const typeText: Record<FieldType, string> = {
  id: "非空文本",
  string: "文本",
  number: "数字",
  points: "由 x、y、p 数字组成的点列表",
};

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isPoint(value: unknown): boolean {
  return isRecord(value) && typeof value.x === "number" && typeof value.y === "number" && typeof value.p === "number";
}

// What survives JSON: a number that is not finite is written as null.
const finite = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);
const isWholePoint = (value: unknown): boolean => isRecord(value) && finite(value.x) && finite(value.y) && finite(value.p);

function fits(value: unknown, type: FieldType): boolean {
  switch (type) {
    case "id":
      return typeof value === "string" && value !== "";
    case "string":
      return typeof value === "string";
    case "number":
      return typeof value === "number";
    case "points":
      return Array.isArray(value) && value.every(isPoint);
  }
}

/** What is wrong with one record, or null when it fits its kind. */
function recordProblem(record: unknown, fields: FieldRule[]): string | null {
  if (!isRecord(record)) return "不是一个对象";
  for (const { key, type, optional: canLack } of fields) {
    const value = record[key];
    // An optional field written as null (a number that was not finite) reads as absent.
    if (value === undefined || (canLack && value === null)) {
      if (canLack) continue;
      return `缺少 ${key}`;
    }
    if (!fits(value, type)) return `${key} 应是${typeText[type]}`;
  }
  return null;
}

export class ManifestError extends Error {}

/** Throws a ManifestError naming the record (by its place in its list) when it does not fit its kind. */
export function checkRecord(kind: keyof ManifestLists, record: unknown, index: number): void {
  const { label, fields } = rules[kind];
  const problem = recordProblem(record, fields);
  if (!problem) return;
  const id = isRecord(record) && typeof record.id === "string" && record.id !== "" ? `（${record.id}）` : "";
  throw new ManifestError(`备份文件里的第 ${index + 1} 条${label}记录${id}有误：${problem}`);
}

export const notAListText = (key: string): string => `备份文件里的 ${key} 应是列表`;

/**
 * Checks the parsed "pennark.json" and returns its lists. Throws a
 * ManifestError naming the first record that lacks a field of its kind or
 * carries the wrong JSON type, so nothing of a bad archive is stored.
 */
export function checkManifest(manifest: unknown): ManifestLists {
  if (!isRecord(manifest)) throw new ManifestError("备份文件里的 pennark.json 不是一个对象");
  const lists = {} as Record<keyof ManifestLists, unknown[]>;
  for (const key of Object.keys(rules) as (keyof ManifestLists)[]) {
    const list = manifest[key];
    if (list === undefined) {
      lists[key] = [];
      continue;
    }
    if (!Array.isArray(list)) throw new ManifestError(notAListText(key));
    list.forEach((record, index) => checkRecord(key, record, index));
    lists[key] = list;
  }
  return lists as unknown as ManifestLists;
}

/** Whether the value, once written as JSON, reads back as a field of that type. */
function fitsAsJson(value: unknown, type: FieldType): boolean {
  if (type === "number") return finite(value);
  if (type === "points") return Array.isArray(value) && value.every(isWholePoint);
  return fits(value, type);
}

type Defaults = Record<string, (record: Record<string, unknown>) => unknown>;

// The values the NAS readers give a field they cannot read. A field without
// one here (an id, a page's book, a stroke's page) cannot be made up.
function defaultsFor(now: number): Record<keyof ManifestLists, Defaults> {
  return {
    books: {
      title: () => DEFAULT_BOOK_TITLE,
      coverColor: () => DEFAULT_BOOK_COLOR,
      createdAt: () => now,
      updatedAt: () => now,
      lastPageOrder: () => 0,
      pageCount: () => 0,
    },
    pages: {
      order: () => 0,
      kind: () => "blank",
      width: () => defaultPageSize.width,
      height: () => defaultPageSize.height,
    },
    strokes: {
      tool: () => "pen",
      color: () => DEFAULT_STROKE_COLOR,
      width: () => DEFAULT_STROKE_WIDTH,
      // Points that are not whole numbers are dropped, as the NAS readers drop them.
      points: (record) => (Array.isArray(record.points) ? record.points.filter(isWholePoint) : []),
      createdAt: () => 0,
    },
    assets: {
      mime: () => "application/octet-stream",
      name: (record) => record.id,
      size: (record) => (record.blob instanceof Blob ? record.blob.size : 0),
    },
  };
}

/**
 * Makes each record of a library what a restore accepts, before it is
 * written into a backup: a field the restore would refuse takes the NAS
 * readers' default, an optional one is left out. `repaired` counts the
 * records changed. Throws a ManifestError naming a record that cannot be
 * repaired (no usable id, or no book or page it belongs to).
 */
export class BackupRepair {
  repaired = 0;
  private readonly defaults: Record<keyof ManifestLists, Defaults>;

  constructor(now = Date.now()) {
    this.defaults = defaultsFor(now);
  }

  record<T>(kind: keyof ManifestLists, record: T, index: number): T {
    const { label, fields } = rules[kind];
    const source = record as unknown;
    const fail = (problem: string): never => {
      const id = isRecord(source) && typeof source.id === "string" && source.id !== "" ? `（${source.id}）` : "";
      throw new ManifestError(`无法导出备份：第 ${index + 1} 条${label}记录${id}有误：${problem}`);
    };
    if (!isRecord(source)) return fail("不是一个对象");
    let fixed: Record<string, unknown> | null = null;
    for (const { key, type, optional: canLack } of fields) {
      const value = source[key];
      if (value === undefined || (canLack && value === null)) {
        if (canLack) continue;
      } else if (fitsAsJson(value, type)) continue;
      fixed ??= { ...source };
      if (canLack) {
        delete fixed[key];
        continue;
      }
      const make = this.defaults[kind][key];
      if (!make) return fail(value === undefined ? `缺少 ${key}` : `${key} 应是${typeText[type]}`);
      fixed[key] = make(source);
    }
    if (!fixed) return record;
    this.repaired++;
    return fixed as T;
  }
}
