// The page layer's WebDAV client: file operations relative to the configured
// NAS folder, one request each. Inside the desktop host every request is a
// dav_fetch command; in a plain browser it is a fetch.

import { hasHostBridge, hostByteFetch, invokeHost } from "../host";
import { base64ToBytes, bytesToBase64 } from "./base64";
import { parseXml, textOf, XmlParseError, type XmlElement } from "./xml";

export interface NasConfig {
  baseUrl: string;
  user: string;
  password: string;
  insecure: boolean;
}

/** One answer, the same shape in both modes. */
export interface DavRawResponse {
  status: number;
  ok: boolean;
  text?: string | null;
  b64?: string | null;
  length?: number | null;
}

export interface DavEntry {
  href: string;
  name: string;
  isDir: boolean;
  size: number;
  modified: number;
  /** The server's entity tag, where it gives one; on many servers it changes within a second too. */
  etag?: string;
}

export interface DavRequestOptions {
  body?: string;
  bodyB64?: string;
  contentType?: string;
  depth?: string;
  mode?: "text" | "bytes";
  /** Address the path as a folder: the URL ends in "/". */
  folder?: boolean;
}

export class DavError extends Error {
  readonly status: number;
  constructor(message: string, status: number) {
    super(message);
    this.name = "DavError";
    this.status = status;
  }
}

export const PROPFIND_BODY =
  '<?xml version="1.0" encoding="utf-8"?>\n' +
  '<d:propfind xmlns:d="DAV:"><d:prop><d:resourcetype/><d:getcontentlength/><d:getlastmodified/><d:getetag/></d:prop></d:propfind>';

const XML_TYPE = "application/xml; charset=utf-8";
const JSON_TYPE = "application/json; charset=utf-8";

export const AUTH_FAILED = "NAS 不接受这个账号或密码（401），检查后再试";

export function davStatusMessage(status: number, action: string): string {
  switch (status) {
    case 401:
      // One cause, one text: the test of the connection and a sync say the same.
      return AUTH_FAILED;
    case 403:
      return `${action}失败：没有权限（403）`;
    case 404:
      return `${action}失败：路径不存在（404）`;
    case 409:
      return `${action}失败：上级目录不存在（409）。地址要写到具体文件夹，比如 http://192.168.1.10:5005/pennark，不能只写到端口`;
    case 507:
      return `${action}失败：NAS 空间不足（507）`;
  }
  if (status >= 500) return `${action}失败：NAS 出错了（${status}）`;
  return `${action}失败（${status}）`;
}

export function normalizeBaseUrl(text: string): string {
  let url = text.trim();
  if (url === "") return "";
  if (!/^https?:\/\//i.test(url)) url = "http://" + url;
  return url.replace(/\/+$/, "");
}

export function joinDavPath(base: string, path: string): string {
  const rest = path.replace(/^\/+/, "");
  if (rest === "") return base;
  return base + "/" + rest.split("/").map(encodeURIComponent).join("/");
}

function requestUrl(config: NasConfig, path: string, folder: boolean): string {
  const url = joinDavPath(normalizeBaseUrl(config.baseUrl), path);
  // WebDAV servers expect collections with a trailing slash; Apache's mod_dir
  // answers 301 to a folder URL without one.
  return folder && !url.endsWith("/") ? url + "/" : url;
}

function basicAuth(user: string, password: string): string {
  return "Basic " + btoa(`${user}:${password}`);
}

export async function davRequest(
  config: NasConfig,
  method: string,
  path: string,
  options: DavRequestOptions = {},
): Promise<DavRawResponse> {
  const url = requestUrl(config, path, options.folder ?? false);
  if (hasHostBridge()) {
    return invokeHost<DavRawResponse>("dav_fetch", {
      req: {
        method,
        url,
        user: config.user,
        password: config.password,
        insecure: config.insecure,
        body: options.body ?? null,
        body_b64: options.bodyB64 ?? null,
        content_type: options.contentType ?? null,
        depth: options.depth ?? null,
        mode: options.mode ?? "text",
      },
    });
  }
  const headers: Record<string, string> = {};
  if (config.user) headers["Authorization"] = basicAuth(config.user, config.password);
  if (options.depth) headers["Depth"] = options.depth;
  if (options.contentType) headers["Content-Type"] = options.contentType;
  let body: BodyInit | undefined;
  if (options.bodyB64) body = base64ToBytes(options.bodyB64) as Uint8Array<ArrayBuffer>;
  else if (options.body) body = options.body;
  const response = await fetch(url, { method, headers, body });
  const raw: DavRawResponse = { status: response.status, ok: response.ok };
  if (options.mode === "bytes") raw.b64 = bytesToBase64(new Uint8Array(await response.arrayBuffer()));
  else raw.text = await response.text();
  return raw;
}

/** One answer with a file as its body, the same shape in both modes. */
export interface DavBlobResponse {
  status: number;
  ok: boolean;
  body: Blob;
}

/**
 * A request whose body or answer is a file: inside the host it goes through
 * the byte path (streamed, never base64), in a plain browser it is a fetch.
 */
export async function davBlobRequest(
  config: NasConfig,
  method: string,
  path: string,
  options: { body?: Blob; contentType?: string } = {},
): Promise<DavBlobResponse> {
  const url = requestUrl(config, path, false);
  if (hasHostBridge()) {
    const { status, ok, body } = await hostByteFetch({
      method,
      url,
      user: config.user,
      password: config.password,
      insecure: config.insecure,
      contentType: options.contentType,
      body: options.body,
    });
    return { status, ok, body };
  }
  const headers: Record<string, string> = {};
  if (config.user) headers["Authorization"] = basicAuth(config.user, config.password);
  if (options.contentType) headers["Content-Type"] = options.contentType;
  const response = await fetch(url, { method, headers, body: options.body });
  return { status: response.status, ok: response.ok, body: await response.blob() };
}

// --- multistatus ---

function childrenNamed(element: XmlElement, name: string): XmlElement[] {
  return element.children.filter((child) => child.name === name);
}

function firstChildText(element: XmlElement, name: string): string | undefined {
  const child = element.children.find((c) => c.name === name);
  return child ? textOf(child) : undefined;
}

function isOkPropstat(status: string): boolean {
  return status === "" || /\s200\s/.test(status);
}

/** The entries of a multistatus answer; nothing for one that is empty or not well-formed. */
export function parseMultistatus(xml: string | null | undefined): DavEntry[] {
  if (!xml || xml.trim() === "") return [];
  try {
    return readMultistatus(xml);
  } catch (error) {
    if (error instanceof XmlParseError) return [];
    throw error;
  }
}

/** The entries of a multistatus answer; throws XmlParseError when it is not well-formed. */
export function readMultistatus(xml: string): DavEntry[] {
  const root: XmlElement = parseXml(xml);
  const responses = root.name === "response" ? [root] : childrenNamed(root, "response");
  const entries: DavEntry[] = [];
  for (const response of responses) {
    const href = (firstChildText(response, "href") ?? "").trim();
    if (href === "") continue;
    let isDir = false;
    let size = 0;
    let modified = 0;
    let etag: string | undefined;
    for (const propstat of childrenNamed(response, "propstat")) {
      if (!isOkPropstat(firstChildText(propstat, "status") ?? "")) continue;
      for (const prop of childrenNamed(propstat, "prop")) {
        for (const child of prop.children) {
          if (child.name === "resourcetype") {
            if (child.children.some((c) => c.name === "collection")) isDir = true;
          } else if (child.name === "getcontentlength") {
            const text = textOf(child);
            if (text !== "") size = Number(/^\s*(\d*)/.exec(text)![1] || 0);
          } else if (child.name === "getlastmodified") {
            const text = textOf(child);
            if (text !== "") modified = parseDavDate(text);
          } else if (child.name === "getetag") {
            // A server may mark a tag weak only while the file is new (Apache, within
            // its second); the tag names the same version either way.
            const text = textOf(child).trim().replace(/^W\//, "");
            if (text !== "") etag = text;
          }
        }
      }
    }
    const entry: DavEntry = { href, name: nameFromHref(href), isDir, size, modified };
    if (etag !== undefined) entry.etag = etag;
    entries.push(entry);
  }
  return entries;
}

const MONTHS = ["jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"];

function utc(year: number, month: number, day: number, h: number, m: number, s: number, ms = 0): number {
  if (month < 0 || month > 11 || day < 1 || day > 31 || h > 23 || m > 59 || s > 60) return 0;
  const time = Date.UTC(year, month, day, h, m, s, ms);
  return Number.isFinite(time) ? time : 0;
}

export function parseDavDate(text: string): number {
  const t = text.trim();
  // HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT", the obsolete "Sunday, 06-Nov-94 08:49:37 GMT"
  // and asctime's "Sun Nov  6 08:49:37 1994".
  let m = /^[A-Za-z]{3,9},\s*(\d{1,2})[ -]([A-Za-z]{3})[ -](\d{2,4})\s+(\d{2}):(\d{2}):(\d{2})\s*(?:GMT|UTC|UT|Z)?$/i.exec(t);
  if (m) {
    let year = Number(m[3]);
    if (m[3]!.length === 2) year += year < 70 ? 2000 : 1900;
    return utc(year, MONTHS.indexOf(m[2]!.toLowerCase()), Number(m[1]), Number(m[4]), Number(m[5]), Number(m[6]));
  }
  m = /^[A-Za-z]{3}\s+([A-Za-z]{3})\s+(\d{1,2})\s+(\d{2}):(\d{2}):(\d{2})\s+(\d{4})$/.exec(t);
  if (m) {
    return utc(Number(m[6]), MONTHS.indexOf(m[1]!.toLowerCase()), Number(m[2]), Number(m[3]), Number(m[4]), Number(m[5]));
  }
  // ISO 8601: date, optional time with fraction, optional offset (UTC when none).
  m = /^(\d{4})-(\d{2})-(\d{2})(?:[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?\s*(Z|z|[+-]\d{2}(?::?\d{2})?)?)?$/.exec(t);
  if (m) {
    const ms = m[7] ? Math.floor(Number(`0.${m[7]}`) * 1000) : 0;
    const base = utc(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4] ?? 0), Number(m[5] ?? 0), Number(m[6] ?? 0), ms);
    if (base === 0) return 0;
    const zone = m[8];
    if (!zone || zone === "Z" || zone === "z") return base;
    const digits = zone.replace(":", "");
    const offset = (Number(digits.slice(1, 3)) * 60 + Number(digits.slice(3, 5) || 0)) * 60_000;
    return zone[0] === "+" ? base - offset : base + offset;
  }
  const parsed = Date.parse(t);
  return Number.isFinite(parsed) ? parsed : 0;
}

// The path part of an href, which servers give as a path or as a whole URL.
function pathOfHref(href: string): string {
  if (!/^https?:\/\//i.test(href)) return href;
  try {
    return new URL(href).pathname;
  } catch {
    return href;
  }
}

export function nameFromHref(href: string): string {
  const piece = lastSegment(pathOfHref(href));
  try {
    return decodeURIComponent(piece);
  } catch {
    return piece;
  }
}

// --- operations ---

function lastSegment(path: string): string {
  return path.replace(/\/+$/, "").split("/").pop() ?? "";
}

function isRedirect(status: number): boolean {
  return status === 301 || status === 302 || status === 307 || status === 308;
}

function accept(response: { ok: boolean; status: number }, action: string, also: readonly number[] = []): void {
  if (response.ok || also.includes(response.status)) return;
  throw new DavError(davStatusMessage(response.status, action), response.status);
}

/** A PROPFIND of `path` asking for the listing's properties; the raw answer. */
export async function propfind(config: NasConfig, path: string, depth: string, folder: boolean): Promise<DavRawResponse> {
  return davRequest(config, "PROPFIND", path, { body: PROPFIND_BODY, contentType: XML_TYPE, depth, mode: "text", folder });
}

/** A listing that does not read: taken as empty, it would make every file there look new or gone. */
export const LISTING_UNREADABLE = "NAS 返回的目录列表读不出来";
export const LISTING_WITHOUT_FOLDER = "NAS 返回的目录列表里没有这个目录本身";

const hrefPath = (href: string): string => {
  let path = pathOfHref(href);
  try {
    path = decodeURIComponent(path);
  } catch {
    // Kept as it came.
  }
  return path.replace(/\/+$/, "");
};

/**
 * The folder's entries, without the folder itself. An answer that does not
 * parse, or lacks the folder's own entry, is an error, never an empty folder;
 * so is a missing folder (404) unless `mayBeMissing`.
 */
async function list(config: NasConfig, path: string, mayBeMissing = false): Promise<DavEntry[]> {
  const response = await propfind(config, path, "1", true);
  if (response.status === 404 && mayBeMissing) return [];
  accept(response, "列出目录", [207]);
  let entries: DavEntry[];
  try {
    entries = readMultistatus(response.text ?? "");
  } catch (error) {
    if (error instanceof XmlParseError) throw new DavError(`${LISTING_UNREADABLE}（${error.message}）`, response.status);
    throw error;
  }
  // The folder's own entry is the one every other entry lies under.
  const paths = entries.map((e) => hrefPath(e.href));
  const rel = path.replace(/^\/+|\/+$/g, "");
  const own = paths.findIndex(
    (p) => (rel === "" || p === rel || p.endsWith("/" + rel)) && paths.every((q) => q === p || q.startsWith(p + "/")),
  );
  if (own < 0) throw new DavError(LISTING_WITHOUT_FOLDER, response.status);
  return entries.filter((_, k) => k !== own && entries[k]!.name !== "");
}

async function exists(config: NasConfig, path: string): Promise<boolean> {
  let response = await propfind(config, path, "0", false);
  // A folder named without its trailing slash may be answered with a redirect.
  if (isRedirect(response.status) && !path.endsWith("/")) response = await propfind(config, path, "0", true);
  return response.ok || response.status === 207;
}

async function readText(config: NasConfig, path: string): Promise<string | null> {
  const response = await davRequest(config, "GET", path, { mode: "text" });
  if (response.status === 404) return null;
  accept(response, "读取文件");
  return response.text ?? "";
}

async function readB64(config: NasConfig, path: string): Promise<string | null> {
  const response = await davRequest(config, "GET", path, { mode: "bytes" });
  if (response.status === 404) return null;
  accept(response, "下载文件");
  return response.b64 ?? "";
}

/** A file's bytes, as they arrived; null when the NAS does not have it. */
async function readBlob(config: NasConfig, path: string): Promise<Blob | null> {
  const response = await davBlobRequest(config, "GET", path);
  if (response.status === 404) return null;
  accept(response, "下载文件");
  return response.body;
}

async function writeBlob(config: NasConfig, path: string, blob: Blob, contentType = "application/octet-stream"): Promise<void> {
  accept(await davBlobRequest(config, "PUT", path, { body: blob, contentType }), "上传文件");
}

async function writeText(config: NasConfig, path: string, text: string): Promise<void> {
  accept(await davRequest(config, "PUT", path, { body: text, contentType: JSON_TYPE, mode: "text" }), "上传文件");
}

async function writeB64(config: NasConfig, path: string, base64: string, contentType = "application/octet-stream"): Promise<void> {
  accept(await davRequest(config, "PUT", path, { bodyB64: base64, contentType, mode: "text" }), "上传文件");
}

/** Creates the folder; false when it was there already (405). */
async function mkcol(config: NasConfig, path: string): Promise<boolean> {
  const response = await davRequest(config, "MKCOL", path, { mode: "text", folder: true });
  accept(response, "创建目录", [405]);
  return response.status !== 405;
}

async function mkdirs(config: NasConfig, path: string): Promise<void> {
  const pieces = path.replace(/^\/+|\/+$/g, "").split("/").filter((piece) => piece !== "");
  for (let k = 1; k <= pieces.length; k++) await mkcol(config, pieces.slice(0, k).join("/"));
}

async function remove(config: NasConfig, path: string): Promise<void> {
  let response = await davRequest(config, "DELETE", path, { mode: "text" });
  if (isRedirect(response.status) && !path.endsWith("/")) {
    response = await davRequest(config, "DELETE", path, { mode: "text", folder: true });
  }
  accept(response, "删除文件", [404]);
}

async function ping(config: NasConfig): Promise<string> {
  if (hasHostBridge()) {
    try {
      return await invokeHost<string>("dav_ping", {
        url: normalizeBaseUrl(config.baseUrl),
        user: config.user,
        password: config.password,
        insecure: config.insecure,
      });
    } catch (failure) {
      // The host names only the status; its text is the one every request gives.
      const status = typeof failure === "string" ? /^NAS 返回了 (\d+)$/.exec(failure)?.[1] : undefined;
      if (status) throw new DavError(davStatusMessage(Number(status), "连接测试"), Number(status));
      throw failure;
    }
  }
  const started = performance.now();
  const response = await propfind(config, "", "0", true);
  accept(response, "连接测试", [207]);
  return `连接正常，${Math.round(performance.now() - started)} 毫秒`;
}

export const davClient = { list, exists, readText, readB64, readBlob, writeText, writeB64, writeBlob, mkcol, mkdirs, remove, ping };
export type DavClient = typeof davClient;
