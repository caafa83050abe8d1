// An HTTP proxy in front of a test WebDAV server that can spoil one chosen
// request (a 500, a 507, or a connection dropped before any answer) or every
// request from one onward (the NAS going away in the middle of a run).

import http from "node:http";
import type { AddressInfo } from "node:net";

export type Fault = "500" | "507" | "drop" | "gone";

export interface FaultProxy {
  origin: string;
  /** Requests forwarded or spoiled since the last arm(). */
  count(): number;
  /**
   * Spoils request number `at` (1-based, counted from now; counting only
   * requests whose "{method} {path}" matches when a pattern is given); "gone"
   * spoils every counted one from there on.
   */
  arm(fault: Fault | null, at?: number, only?: RegExp): void;
  /** "{method} {path}" of every request since the last arm(). */
  requests(): string[];
  /** Answers listings without file lengths, like servers that do not report them. */
  hideLengths(on: boolean): void;
  /** Runs before each request is passed on (for a tablet write that lands in the middle of a run). */
  before(hook: ((line: string) => Promise<void>) | null): void;
  /**
   * Rewrites the answers to requests whose "{method} {path}" matches: the
   * function gets the server's status and body and returns what goes out.
   */
  rewrite(pattern: RegExp | null, change?: (answer: { status: number; body: string }) => { status: number; body: string }): void;
  stop(): Promise<void>;
}

export async function startFaultProxy(target: string): Promise<FaultProxy> {
  const upstream = new URL(target);
  const agent = new http.Agent({ keepAlive: true });
  let seen = 0;
  let fault: Fault | null = null;
  let faultAt = 0;
  let only: RegExp | undefined;
  let seenCounted = 0;
  let lines: string[] = [];
  let withoutLengths = false;
  let hook: ((line: string) => Promise<void>) | null = null;
  let rewriting: { pattern: RegExp; change: (answer: { status: number; body: string }) => { status: number; body: string } } | null = null;

  const server = http.createServer((req, res) => {
    seen++;
    lines.push(`${req.method} ${req.url}`);
    const counted = only === undefined || only.test(`${req.method} ${req.url}`);
    if (counted) seenCounted++;
    const spoil = fault !== null && counted && (fault === "gone" ? seenCounted >= faultAt : seenCounted === faultAt);
    if (spoil && (fault === "drop" || fault === "gone")) {
      req.socket.destroy();
      return;
    }
    if (spoil) {
      req.resume();
      req.on("end", () => {
        res.writeHead(Number(fault), { "Content-Type": "text/plain" });
        res.end("spoiled");
      });
      return;
    }
    const pass = () => {
      const forward = http.request(
        {
          host: upstream.hostname,
          port: upstream.port,
          method: req.method,
          path: req.url,
          headers: { ...req.headers, host: upstream.host },
          agent,
        },
        (answer) => {
          const rewrite = rewriting && rewriting.pattern.test(`${req.method} ${req.url}`) ? rewriting.change : null;
          if (rewrite) {
            const parts: Buffer[] = [];
            answer.on("data", (part: Buffer) => parts.push(part));
            answer.on("end", () => {
              const out = rewrite({ status: answer.statusCode ?? 502, body: Buffer.concat(parts).toString("utf8") });
              const headers = { ...answer.headers };
              delete headers["content-length"];
              delete headers["transfer-encoding"];
              res.writeHead(out.status, headers);
              res.end(out.body);
            });
            return;
          }
          if (!(withoutLengths && req.method === "PROPFIND")) {
            res.writeHead(answer.statusCode ?? 502, answer.headers);
            answer.pipe(res);
            return;
          }
          const parts: Buffer[] = [];
          answer.on("data", (part: Buffer) => parts.push(part));
          answer.on("end", () => {
            const body = Buffer.concat(parts)
              .toString("utf8")
              .replace(/<([\w-]+:)?getcontentlength\b[^>]*?(\/>|>[^<]*<\/([\w-]+:)?getcontentlength>)/g, "");
            const headers = { ...answer.headers };
            delete headers["content-length"];
            delete headers["transfer-encoding"];
            res.writeHead(answer.statusCode ?? 502, headers);
            res.end(body);
          });
        },
      );
      forward.on("error", () => res.destroy());
      req.pipe(forward);
    };
    if (!hook) return pass();
    req.pause();
    hook(`${req.method} ${req.url}`).then(pass, () => res.destroy());
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;

  return {
    origin: `http://127.0.0.1:${port}`,
    count: () => seen,
    arm(next, at = 1, pattern) {
      seen = 0;
      seenCounted = 0;
      lines = [];
      fault = next;
      faultAt = at;
      only = pattern;
    },
    requests: () => [...lines],
    hideLengths(on) {
      withoutLengths = on;
    },
    before(next) {
      hook = next;
    },
    rewrite(pattern, change) {
      rewriting = pattern && change ? { pattern, change } : null;
    },
    async stop() {
      server.closeAllConnections();
      await new Promise<void>((resolve) => server.close(() => resolve()));
      agent.destroy();
    },
  };
}
