// A WebDAV folder held in memory, answering the page layer's dav_fetch
// requests as the host would pass on a real server's answers: file times in
// whole seconds, the status codes the servers give (404 for a missing file
// or folder, 405 for MKCOL of one that exists, 409 when the parent is
// missing), multistatus bodies with the folder's own entry, and entity tags
// that change with every write (as Apache's) or only with the second and the
// length (as nginx's and lighttpd's). Faults spoil one request, or every one
// from a point on, in the ways real runs meet them.

import type { DavRawResponse } from "../../nas";

export type MemoryFault =
  | "500"
  | "507"
  /** The connection breaks before the request is applied. */
  | "drop"
  /** Every request from here on breaks (the NAS went away). */
  | "gone"
  /** A listing that is not well-formed XML (a raw "&" in a name). */
  | "malformed"
  /** A 207 listing without any entry, not even the folder's own. */
  | "empty-listing"
  /** A one-off 404 for a listing of a folder that exists. */
  | "listing-404";

export interface MemoryNasOptions {
  /** How the entity tag follows a file: every write, its second and length, or none at all. */
  etag?: "every-write" | "second" | "none";
  /** Listings without file lengths, like servers that do not report them. */
  lengths?: boolean;
}

interface Entry {
  body: Uint8Array;
  mtime: number;
  etag: string;
}

const BASE = "http://nas.memory/lib";
const encoder = new TextEncoder();
const decoder = new TextDecoder();

const b64 = (bytes: Uint8Array) => Buffer.from(bytes).toString("base64");

function parentOf(path: string): string {
  const at = path.lastIndexOf("/");
  return at < 0 ? "" : path.slice(0, at);
}

// Where the page layer reaches the byte path of the memory NAS installed last.
const BYTE_ORIGIN = "http://memory-nas.invalid";
let installedFetch = false;
let current: MemoryNas | null = null;

export class MemoryNas {
  readonly files = new Map<string, Entry>();
  readonly folders = new Set<string>([""]);
  /** "{method} {path}" of every request since the last clear. */
  requests: string[] = [];
  /** Runs before each request is answered (for edits made while a sync runs). */
  before: ((line: string) => Promise<void>) | null = null;
  private writes = 0;
  private fault: MemoryFault | null = null;
  private faultAt = 0;
  private counted = 0;
  readonly config = { baseUrl: BASE, user: "u", password: "p", insecure: false };

  constructor(private readonly options: MemoryNasOptions = {}) {}

  /** Spoils request number `at` (1-based, from now); "gone" spoils every one from there. */
  arm(fault: MemoryFault | null, at = 1): void {
    this.fault = fault;
    this.faultAt = at;
    this.counted = 0;
  }

  /** Puts the host in place for the page layer under Node, its byte path too. */
  install(): void {
    const g = globalThis as unknown as { window?: Record<string, unknown> };
    g.window ??= {};
    g.window.__PENNARK_HOST__ = {
      invoke: (cmd: string, args: { req: Record<string, unknown> }) =>
        cmd === "dav_fetch" ? this.fetch(args.req) : Promise.reject(`unknown command ${cmd}`),
      listen: () => () => {},
      byteOrigin: BYTE_ORIGIN,
    };
    if (!installedFetch) {
      const plain = globalThis.fetch;
      installedFetch = true;
      globalThis.fetch = (input, init) => {
        const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
        if (!url.startsWith(BYTE_ORIGIN)) return plain(input, init);
        return current!.byteRequest(url.slice(BYTE_ORIGIN.length), new Headers(init?.headers), init?.body);
      };
    }
    current = this;
  }

  private readonly pieces = new Map<string, { parts: Uint8Array[]; arrived: () => void }>();

  // The byte path as the host serves it: the file in pieces, then the NAS's answer.
  private async byteRequest(path: string, headers: Headers, body: BodyInit | null | undefined): Promise<Response> {
    const transfer = headers.get("Pennark-Transfer") ?? "";
    const waiting = () => {
      let entry = this.pieces.get(transfer);
      if (!entry) this.pieces.set(transfer, (entry = { parts: [], arrived: () => {} }));
      return entry;
    };
    if (path.startsWith("/_host/dav/part/")) {
      const entry = waiting();
      entry.parts.push(new Uint8Array(body as ArrayBuffer));
      entry.arrived();
      return new Response(null, { status: 204 });
    }
    const field = (name: string) => {
      const value = headers.get(name);
      return value === null ? null : decodeURIComponent(value);
    };
    let bodyB64: string | null = null;
    if (headers.get("Pennark-Body") === "parts") {
      const length = Number(headers.get("Pennark-Length"));
      const entry = waiting();
      const got = () => entry.parts.reduce((sum, part) => sum + part.length, 0);
      while (got() < length) await new Promise<void>((ok) => (entry.arrived = ok));
      this.pieces.delete(transfer);
      bodyB64 = Buffer.concat(entry.parts).toString("base64");
    }
    const answer = await this.fetch({
      method: field("Pennark-Method"),
      url: field("Pennark-Url"),
      user: field("Pennark-User") ?? "",
      password: field("Pennark-Password") ?? "",
      body_b64: bodyB64,
      content_type: field("Pennark-Content-Type"),
      mode: "bytes",
    }).catch((failure: unknown) => String(failure));
    if (typeof answer === "string") {
      return new Response(answer, { status: 502, headers: { "Pennark-Failure": "1" } });
    }
    const bytes = Buffer.from(answer.b64 ?? "", "base64");
    return new Response(bytes, { status: answer.status, headers: { "Pennark-Length": String(bytes.length) } });
  }

  // --- the tablet's side, and the test's ---

  exists(path: string): boolean {
    return this.files.has(path) || this.folders.has(path);
  }

  readText(path: string): string | null {
    const entry = this.files.get(path);
    return entry ? decoder.decode(entry.body) : null;
  }

  list(path: string): string[] {
    const prefix = path === "" ? "" : `${path}/`;
    const names = new Set<string>();
    for (const key of [...this.files.keys(), ...this.folders]) {
      if (key !== path && key.startsWith(prefix) && !key.slice(prefix.length).includes("/")) names.add(key.slice(prefix.length));
    }
    return [...names].filter((n) => n !== "").sort();
  }

  /** A write as any client makes it; false when the parent folder is missing. */
  put(path: string, body: Uint8Array | string): boolean {
    if (!this.folders.has(parentOf(path)) || this.folders.has(path)) return false;
    const bytes = typeof body === "string" ? encoder.encode(body) : body;
    const mtime = Math.floor(Date.now() / 1000) * 1000;
    this.writes++;
    const etag =
      this.options.etag === "none" ? "" : this.options.etag === "second" ? `"${mtime.toString(16)}-${bytes.length.toString(16)}"` : `"w${this.writes}"`;
    this.files.set(path, { body: bytes, mtime, etag });
    return true;
  }

  mkcol(path: string): number {
    if (this.exists(path)) return 405;
    if (!this.folders.has(parentOf(path))) return 409;
    this.folders.add(path);
    return 201;
  }

  /** Keeps a file's time (and second-based tag) as it was: a write in the same second. */
  keepTime(path: string, mtime: number): void {
    const entry = this.files.get(path);
    if (!entry) return;
    entry.mtime = mtime;
    if (this.options.etag === "second") entry.etag = `"${mtime.toString(16)}-${entry.body.length.toString(16)}"`;
  }

  /** Copies a folder with everything in it, as a file manager does. */
  copyFolder(from: string, to: string): void {
    for (const folder of [...this.folders]) {
      if (folder === from || folder.startsWith(`${from}/`)) this.folders.add(to + folder.slice(from.length));
    }
    for (const [path, entry] of [...this.files]) {
      if (path.startsWith(`${from}/`)) this.files.set(to + path.slice(from.length), { ...entry });
    }
  }

  removeTree(path: string): void {
    for (const folder of [...this.folders]) if (folder === path || folder.startsWith(`${path}/`)) this.folders.delete(folder);
    for (const file of [...this.files.keys()]) if (file === path || file.startsWith(`${path}/`)) this.files.delete(file);
  }

  // --- the page layer's side ---

  private async fetch(req: Record<string, unknown>): Promise<DavRawResponse> {
    const method = String(req.method);
    const url = new URL(String(req.url));
    const path = decodeURIComponent(url.pathname).replace(/^\/lib\/?/, "").replace(/\/+$/, "");
    const line = `${method} /${path}`;
    if (this.before) await this.before(line);
    this.requests.push(line);
    this.counted++;
    const fault = this.fault;
    const spoiled = fault !== null && (fault === "gone" ? this.counted >= this.faultAt : this.counted === this.faultAt);
    if (spoiled && (fault === "drop" || fault === "gone")) throw "连接中途断开了（Empty reply from server）";
    if (spoiled && (fault === "500" || fault === "507")) return answer(Number(fault));
    if (method === "PROPFIND") {
      if (spoiled && fault === "listing-404") return answer(404);
      if (spoiled && fault === "empty-listing") return answer(207, '<?xml version="1.0"?><D:multistatus xmlns:D="DAV:"></D:multistatus>');
      if (!this.folders.has(path) && !this.files.has(path)) return answer(404);
      const body = this.multistatus(path, req.depth === "1");
      return answer(207, spoiled && fault === "malformed" ? body.replace("</D:multistatus>", "<D:response><D:href>/lib/a&b</D:href></D:response></D:multistatus>") : body);
    }
    if (method === "GET") {
      const entry = this.files.get(path);
      if (!entry) return answer(404);
      return req.mode === "bytes" ? { status: 200, ok: true, text: null, b64: b64(entry.body), length: entry.body.length } : answer(200, decoder.decode(entry.body));
    }
    if (method === "PUT") {
      const body = typeof req.body_b64 === "string" ? new Uint8Array(Buffer.from(req.body_b64, "base64")) : encoder.encode(String(req.body ?? ""));
      const existed = this.files.has(path);
      if (!this.put(path, body)) return answer(409);
      return answer(existed ? 204 : 201);
    }
    if (method === "MKCOL") return answer(this.mkcol(path));
    if (method === "DELETE") {
      if (!this.exists(path)) return answer(404);
      this.removeTree(path);
      return answer(204);
    }
    return answer(405);
  }

  private multistatus(path: string, children: boolean): string {
    const href = (p: string, dir: boolean) => `/lib/${p.split("/").filter(Boolean).map(encodeURIComponent).join("/")}${dir && p !== "" ? "/" : ""}`.replace(/\/\/$/, "/");
    const response = (p: string) => {
      const file = this.files.get(p);
      const props = file
        ? `<D:resourcetype/>${this.options.lengths === false ? "" : `<D:getcontentlength>${file.body.length}</D:getcontentlength>`}` +
          `<D:getlastmodified>${new Date(file.mtime).toUTCString()}</D:getlastmodified>${file.etag ? `<D:getetag>${file.etag}</D:getetag>` : ""}`
        : "<D:resourcetype><D:collection/></D:resourcetype>";
      return `<D:response><D:href>${href(p, !file)}</D:href><D:propstat><D:prop>${props}</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>`;
    };
    const entries = [response(path)];
    if (children && this.folders.has(path)) {
      for (const name of this.list(path)) entries.push(response(path === "" ? name : `${path}/${name}`));
    }
    return `<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">${entries.join("")}</D:multistatus>`;
  }
}

function answer(status: number, text = ""): DavRawResponse {
  return { status, ok: status >= 200 && status < 300, text, b64: null, length: null };
}
