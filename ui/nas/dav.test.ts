import { readFileSync } from "node:fs";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  PROPFIND_BODY,
  davClient,
  davStatusMessage,
  joinDavPath,
  nameFromHref,
  normalizeBaseUrl,
  parseDavDate,
  parseMultistatus,
  type DavEntry,
} from "./dav";

const fixture = (name: string) => readFileSync(new URL(`./fixtures/${name}`, import.meta.url), "utf8");
const at = (h: number, m: number, s: number) => Date.UTC(2026, 11, 21, h, m, s);

describe("multistatus answers captured from real servers", () => {
  const listing: DavEntry[] = [
    { href: "/pennark/books/", name: "books", isDir: true, size: 0, modified: at(1, 43, 54) },
    { href: "/pennark/books/%e4%b9%a6/", name: "书", isDir: true, size: 0, modified: at(1, 43, 54) },
    { href: "/pennark/books/a%20b.bin", name: "a b.bin", isDir: false, size: 3, modified: at(1, 44, 2) },
    { href: "/pennark/books/x.json", name: "x.json", isDir: false, size: 7, modified: at(1, 43, 54) },
  ];
  const byHref = (entries: DavEntry[]) => [...entries].sort((a, b) => a.name.localeCompare(b.name));

  it("reads Apache's listing: D: and lp1: prefixes, 404 propstats for folder lengths", () => {
    const apache = listing.map((e) => (e.name === "books" ? { ...e, modified: at(1, 44, 2) } : e));
    expect(byHref(parseMultistatus(fixture("apache-list.xml")))).toEqual(byHref(apache));
  });

  it("reads rclone's listing: one line, upper-case escapes, empty 404 properties", () => {
    const rclone = listing.map((e) =>
      e.name === "书" ? { ...e, href: "/pennark/books/%E4%B9%A6/" } : e.name === "books" ? { ...e, modified: at(1, 43, 42) } : e,
    );
    expect(byHref(parseMultistatus(fixture("rclone-list.xml")))).toEqual(byHref(rclone));
  });

  it.each(["apache-file.xml", "rclone-file.xml"])("reads a Depth 0 answer for one file (%s)", (name) => {
    expect(parseMultistatus(fixture(name))).toEqual([
      { href: "/pennark/books/x.json", name: "x.json", isDir: false, size: 7, modified: at(1, 43, 54) },
    ]);
  });
});

describe("parseMultistatus", () => {
  const one = (props: string, status = "<d:status>HTTP/1.1 200 OK</d:status>") =>
    `<d:multistatus xmlns:d="DAV:"><d:response><d:href> /a/b/ </d:href><d:propstat><d:prop>${props}</d:prop>${status}</d:propstat></d:response></d:multistatus>`;

  it.each([
    ["a default namespace", `<multistatus xmlns="DAV:"><response><href>/x</href><propstat><prop><getcontentlength>5</getcontentlength></prop><status>HTTP/1.1 200 OK</status></propstat></response></multistatus>`, { name: "x", size: 5 }],
    ["a server's own prefix", `<ns1:multistatus xmlns:ns1="DAV:"><ns1:response><ns1:href>/x</ns1:href><ns1:propstat><ns1:prop><ns1:resourcetype><ns1:collection/></ns1:resourcetype></ns1:prop></ns1:propstat></ns1:response></ns1:multistatus>`, { name: "x", isDir: true }],
    ["a response as the root", `<D:response xmlns:D="DAV:"><D:href>/only</D:href></D:response>`, { name: "only", isDir: false }],
    ["a propstat without status", one("<d:getcontentlength>12abc</d:getcontentlength>", ""), { href: "/a/b/", name: "b", size: 12 }],
    ["a 404 propstat", one("<d:resourcetype><d:collection/></d:resourcetype><d:getcontentlength>9</d:getcontentlength>", "<d:status>HTTP/1.1 404 Not Found</d:status>"), { isDir: false, size: 0 }],
    ["a status without white space after 200", one("<d:getcontentlength>9</d:getcontentlength>", "<d:status>HTTP/1.1 200</d:status>"), { size: 0 }],
    ["no digits in the length", one("<d:getcontentlength>x</d:getcontentlength>"), { size: 0 }],
    ["an unreadable date", one("<d:getlastmodified>yesterday-ish</d:getlastmodified>"), { modified: 0 }],
    ["an ISO date, CDATA and entities", one("<d:getlastmodified><![CDATA[2026-12-21T01:43:54Z]]></d:getlastmodified>").replace("/a/b/", "/a/b&amp;c"), { name: "b&c", modified: at(1, 43, 54) }],
  ])("reads %s", (_, xml, expected) => {
    const entries = parseMultistatus(xml);
    expect(entries).toHaveLength(1);
    expect(entries[0]).toMatchObject(expected);
  });

  it("searches direct children only and skips responses without href", () => {
    const xml = `<d:multistatus xmlns:d="DAV:"><d:wrap><d:response><d:href>/deep</d:href></d:response></d:wrap>
      <d:response><d:href>  </d:href></d:response><d:response><d:href>/kept</d:href><d:propstat><d:prop><d:x><d:getcontentlength>4</d:getcontentlength></d:x></d:prop></d:propstat></d:response></d:multistatus>`;
    expect(parseMultistatus(xml)).toEqual([{ href: "/kept", name: "kept", isDir: false, size: 0, modified: 0 }]);
  });

  it("lets later propstats overwrite earlier ones", () => {
    const xml = `<d:multistatus xmlns:d="DAV:"><d:response><d:href>/f</d:href>
      <d:propstat><d:prop><d:getcontentlength>1</d:getcontentlength></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>
      <d:propstat><d:prop><d:getcontentlength>2</d:getcontentlength></d:prop></d:propstat></d:response></d:multistatus>`;
    expect(parseMultistatus(xml)[0]!.size).toBe(2);
  });

  it.each([
    ["nothing", undefined],
    ["white space", " \n "],
    ["an HTML error page", "<html><body><h1>Bad</h1><br></body></html>"],
    ["a truncated answer", fixture("apache-list.xml").slice(0, 300)],
    ["text after the root", "<d:multistatus xmlns:d='DAV:'/>junk"],
    ["an unknown entity", "<multistatus><response><href>/a&nbsp;</href></response></multistatus>"],
  ])("gives no entries for %s", (_, xml) => {
    expect(parseMultistatus(xml)).toEqual([]);
  });
});

describe("addresses", () => {
  it.each([
    ["  192.168.1.10:5005/pennark/ ", "http://192.168.1.10:5005/pennark"],
    ["HTTPS://nas.local/lib//", "HTTPS://nas.local/lib"],
    ["http://nas", "http://nas"],
    ["   ", ""],
  ])("normalizeBaseUrl(%j) is %j", (typed, url) => {
    expect(normalizeBaseUrl(typed)).toBe(url);
  });

  it.each([
    ["/books/a b/c.json", "B/books/a%20b/c.json"],
    ["", "B"],
    ["///", "B"],
    ["books/书/", "B/books/%E4%B9%A6/"],
    ["a//b", "B/a//b"],
    ["x#?%/(!~*')", "B/x%23%3F%25/(!~*')"],
  ])("joinDavPath(B, %j) is %j", (path, url) => {
    expect(joinDavPath("B", path)).toBe(url);
  });

  it.each([
    ["/lib/books/%E4%B9%A6/", "书"],
    ["/lib/books/%E4%B9%A6//", "书"],
    ["/lib/%E4%B9", "%E4%B9"],
    ["http://127.0.0.1:5005/a/b.json", "b.json"],
    ["HTTPS://h/a/%20x/", " x"],
    ["plain", "plain"],
    ["/", ""],
  ])("nameFromHref(%j) is %j", (href, name) => {
    expect(nameFromHref(href)).toBe(name);
  });
});

describe("davStatusMessage", () => {
  it.each([
    [401, "NAS 不接受这个账号或密码（401），检查后再试"],
    [403, "列出目录失败：没有权限（403）"],
    [404, "列出目录失败：路径不存在（404）"],
    [409, "列出目录失败：上级目录不存在（409）。地址要写到具体文件夹，比如 http://192.168.1.10:5005/pennark，不能只写到端口"],
    [507, "列出目录失败：NAS 空间不足（507）"],
    [500, "列出目录失败：NAS 出错了（500）"],
    [503, "列出目录失败：NAS 出错了（503）"],
    [301, "列出目录失败（301）"],
    [400, "列出目录失败（400）"],
  ])("%i", (status, text) => {
    expect(davStatusMessage(status, "列出目录")).toBe(text);
  });
});

describe("parseDavDate", () => {
  it.each([
    ["Sun, 06 Nov 1994 08:49:37 GMT", Date.UTC(1994, 10, 6, 8, 49, 37)],
    ["  Mon, 21 Dec 2026 01:43:54 GMT ", at(1, 43, 54)],
    ["Sunday, 06-Nov-94 08:49:37 GMT", Date.UTC(1994, 10, 6, 8, 49, 37)],
    ["Sun Nov  6 08:49:37 1994", Date.UTC(1994, 10, 6, 8, 49, 37)],
    ["2026-12-21T01:43:54Z", at(1, 43, 54)],
    ["2026-12-21T01:43:54.250Z", at(1, 43, 54) + 250],
    ["2026-12-21T09:43:54+08:00", at(1, 43, 54)],
    ["2026-12-20T20:43:54-0500", at(1, 43, 54)],
    ["2026-12-21", Date.UTC(2026, 11, 21)],
    ["", 0],
    ["not a date", 0],
    ["Mon, 45 Foo 2026 01:43:54 GMT", 0],
  ])("%j", (text, time) => {
    expect(parseDavDate(text)).toBe(time);
  });
});

describe("requests as handed to dav_fetch", () => {
  afterEach(() => {
    delete (globalThis as { window?: unknown }).window;
  });

  function recordingHost(answer: (req: Record<string, unknown>) => unknown) {
    const seen: Record<string, unknown>[] = [];
    const invoke = vi.fn(async (cmd: string, args: Record<string, unknown>) => {
      if (cmd !== "dav_fetch") return `ping ${JSON.stringify(args)}`;
      seen.push(args.req as Record<string, unknown>);
      return answer(args.req as Record<string, unknown>);
    });
    (globalThis as { window?: unknown }).window = { __PENNARK_HOST__: { invoke, listen: () => () => {} } };
    return seen;
  }
  const config = { baseUrl: "nas:5005/lib/", user: "u", password: "p", insecure: true };
  const multistatus = (...hrefs: string[]) =>
    `<?xml version="1.0"?><d:multistatus xmlns:d="DAV:">${hrefs
      .map((href) => `<d:response><d:href>${href}</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop></d:propstat></d:response>`)
      .join("")}</d:multistatus>`;

  it("sends the table's method, depth, body, content type and mode, folders with a trailing slash", async () => {
    const seen = recordingHost((req) =>
      req.method === "PROPFIND" ? { status: 207, ok: false, text: multistatus("/lib/books/"), b64: null, length: 0 } : { status: 201, ok: true, text: "", b64: null, length: 0 },
    );
    await davClient.list(config, "books");
    await davClient.exists(config, "books/a.json");
    await davClient.writeB64(config, "x.bin", "AAE=");
    await davClient.mkdirs(config, "/deleted/books/");
    expect(seen).toEqual([
      { method: "PROPFIND", url: "http://nas:5005/lib/books/", user: "u", password: "p", insecure: true, body: PROPFIND_BODY, body_b64: null, content_type: "application/xml; charset=utf-8", depth: "1", mode: "text" },
      { method: "PROPFIND", url: "http://nas:5005/lib/books/a.json", user: "u", password: "p", insecure: true, body: PROPFIND_BODY, body_b64: null, content_type: "application/xml; charset=utf-8", depth: "0", mode: "text" },
      { method: "PUT", url: "http://nas:5005/lib/x.bin", user: "u", password: "p", insecure: true, body: null, body_b64: "AAE=", content_type: "application/octet-stream", depth: null, mode: "text" },
      expect.objectContaining({ method: "MKCOL", url: "http://nas:5005/lib/deleted/", body: null, content_type: null, depth: null }),
      expect.objectContaining({ method: "MKCOL", url: "http://nas:5005/lib/deleted/books/" }),
    ]);
    expect(PROPFIND_BODY.split("\n")).toHaveLength(2);
  });

  it.each<[string, number, string, boolean, string | null]>([
    ["a listing", 207, multistatus("/lib/books/", "/lib/books/a%20b/"), false, null],
    ["a listing with absolute hrefs", 207, multistatus("http://nas:5005/lib/books", "http://nas:5005/lib/books/x"), false, null],
    ["an answer that is not well-formed (a raw &)", 207, multistatus("/lib/books/", "/lib/books/a&b/"), false, "NAS 返回的目录列表读不出来"],
    ["an empty answer", 207, "", false, "NAS 返回的目录列表读不出来"],
    ["a listing without the folder's own entry", 207, multistatus("/lib/books/a/", "/lib/books/b/"), false, "NAS 返回的目录列表里没有这个目录本身"],
    ["a missing folder", 404, "", false, "列出目录失败：路径不存在（404）"],
    ["a missing folder that may be missing", 404, "", true, null],
  ])("list reads %s as such, never as an empty folder", async (_what, status, text, mayBeMissing, error) => {
    recordingHost(() => ({ status, ok: status < 300, text, b64: null, length: 0 }));
    const listing = davClient.list(config, "books", mayBeMissing);
    if (error === null) await expect(listing).resolves.toBeInstanceOf(Array);
    else await expect(listing).rejects.toMatchObject({ name: "DavError", message: expect.stringContaining(error) });
  });

  it("stops mkdirs at the first refusal and pings through dav_ping with the normalised address", async () => {
    const seen = recordingHost(() => ({ status: 409, ok: false, text: "", b64: null, length: 0 }));
    await expect(davClient.mkdirs(config, "a/b/c")).rejects.toMatchObject({ name: "DavError", status: 409 });
    expect(seen).toHaveLength(1);
    expect(await davClient.ping(config)).toBe(`ping ${JSON.stringify({ url: "http://nas:5005/lib", user: "u", password: "p", insecure: true })}`);
  });
});
