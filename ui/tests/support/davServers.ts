// Real WebDAV servers on 127.0.0.1 for tests under Node: Apache 2.4 with
// mod_dav and mod_dav_fs configured as Debian ships it (mod_dir included, so
// a folder URL without its trailing slash is answered with 301), and
// `rclone serve webdav` as a second, independent implementation. Both use
// Basic authentication and a port the kernel picked; stop() ends them.

import { spawn, execFileSync, type ChildProcess } from "node:child_process";
import { chownSync, chmodSync, closeSync, mkdirSync, mkdtempSync, openSync, readFileSync, readSync, rmSync, statSync, writeFileSync, existsSync } from "node:fs";
import { createHash } from "node:crypto";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export interface DavServer {
  kind: "apache" | "rclone";
  /** "http://127.0.0.1:{port}" (https for an HTTPS Apache) without a trailing slash. */
  origin: string;
  user: string;
  password: string;
  /** The served folder on disk; its files are the NAS tree. */
  root: string;
  /** A NasConfig-shaped record for a folder below the served root. */
  config(folder?: string): { baseUrl: string; user: string; password: string; insecure: boolean };
  /** Creates a folder (and its parents) on the server through MKCOL. */
  mkdir(folder: string): Promise<void>;
  /**
   * Apache only: "{method} {path} {status}" per request received since the
   * start or the last clear, once the log has settled (Apache writes a line
   * after the answer has gone out, so it can trail the client by a moment).
   */
  requests(): Promise<string[]>;
  clearRequests(): void;
  /** Apache only: ends the server at once, as a NAS that loses power, keeping its files. */
  kill?(): Promise<void>;
  /** Apache only: starts the killed server again on the same port and files. */
  revive?(): Promise<void>;
  stop(): Promise<void>;
}

export const DAV_USER = "alice";
export const DAV_PASSWORD = "s3cret:pass";

const running = new Set<ChildProcess>();

// A server left running by a failed test must not outlive the test process.
process.once("exit", () => {
  for (const child of running) killGroup(child, "SIGKILL");
});

function killGroup(child: ChildProcess, signal: NodeJS.Signals): void {
  if (child.pid === undefined || child.exitCode !== null || child.signalCode !== null) return;
  try {
    process.kill(-child.pid, signal);
  } catch {
    // Already gone.
  }
}

async function stopChild(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) {
    running.delete(child);
    return;
  }
  const exited = new Promise<void>((resolve) => child.once("exit", () => resolve()));
  killGroup(child, "SIGTERM");
  const timer = setTimeout(() => killGroup(child, "SIGKILL"), 5000);
  await exited;
  clearTimeout(timer);
  // Apache's workers may linger briefly after their parent.
  killGroup(child, "SIGKILL");
  running.delete(child);
}

export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address() as net.AddressInfo;
      server.close(() => resolve(port));
    });
  });
}

function canConnect(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

async function waitForPort(child: ChildProcess, port: number, timeoutMs = 15000): Promise<boolean> {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (child.exitCode !== null || child.signalCode !== null) return false;
    if (await canConnect(port)) return true;
    await new Promise((r) => setTimeout(r, 30));
  }
  return false;
}

function basic(user: string, password: string): string {
  return "Basic " + Buffer.from(`${user}:${password}`).toString("base64");
}

function makeServer(
  kind: DavServer["kind"],
  port: number,
  root: string,
  child: ChildProcess,
  tmp: string,
  accessLog?: string,
  // Set for HTTPS: the test side cannot check the self-signed certificate, so
  // it makes folders on disk as the server's own user.
  diskOwner?: { uid: number; gid: number } | null,
  relaunch?: () => Promise<ChildProcess>,
): DavServer {
  const origin = `${diskOwner === undefined ? "http" : "https"}://127.0.0.1:${port}`;
  // Lines carry the time Apache received the request (µs); a clear keeps only later ones.
  let since = 0;
  // The log is read on from where the last read stopped: it only grows.
  let readTo = 0;
  let partial = "";
  let entries: { at: number; line: string }[] = [];
  const logSize = () => {
    try {
      return accessLog ? statSync(accessLog).size : 0;
    } catch {
      return 0;
    }
  };
  const readNew = (size: number) => {
    if (!accessLog || size <= readTo) return;
    const bytes = Buffer.alloc(size - readTo);
    const fd = openSync(accessLog, "r");
    try {
      readSync(fd, bytes, 0, bytes.length, readTo);
    } finally {
      closeSync(fd);
    }
    readTo = size;
    const lines = (partial + bytes.toString("utf8")).split("\n");
    partial = lines.pop()!;
    for (const line of lines) {
      const m = /^(\d+) (.*)$/.exec(line);
      if (m) entries.push({ at: Number(m[1]), line: m[2]! });
    }
  };
  // Waits until Apache has written its last lines (the size holds for a while).
  const settledLog = async () => {
    let size = logSize();
    for (let quiet = 0, waited = 0; quiet < 3 && waited < 100; waited++) {
      await new Promise((r) => setTimeout(r, 20));
      const next = logSize();
      quiet = next === size ? quiet + 1 : 0;
      size = next;
    }
    readNew(size);
  };
  return {
    kind,
    origin,
    user: DAV_USER,
    password: DAV_PASSWORD,
    root,
    config(folder = "") {
      return { baseUrl: folder ? `${origin}/${folder}` : origin, user: DAV_USER, password: DAV_PASSWORD, insecure: false };
    },
    async mkdir(folder) {
      const pieces = folder.split("/").filter((p) => p !== "");
      if (diskOwner !== undefined) {
        for (let k = 1; k <= pieces.length; k++) {
          const dir = path.join(root, ...pieces.slice(0, k));
          mkdirSync(dir, { recursive: true });
          if (diskOwner) chownSync(dir, diskOwner.uid, diskOwner.gid);
        }
        return;
      }
      for (let k = 1; k <= pieces.length; k++) {
        const url = `${origin}/${pieces.slice(0, k).map(encodeURIComponent).join("/")}/`;
        const response = await fetch(url, { method: "MKCOL", headers: { Authorization: basic(DAV_USER, DAV_PASSWORD) } });
        if (!response.ok && response.status !== 405) throw new Error(`MKCOL ${url}: ${response.status}`);
      }
    },
    async requests() {
      await settledLog();
      return entries.filter((e) => e.at >= since).map((e) => e.line);
    },
    clearRequests() {
      since = Date.now() * 1000;
      entries = entries.filter((e) => e.at >= since);
    },
    async kill() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = new Promise<void>((resolve) => child.once("exit", () => resolve()));
      killGroup(child, "SIGKILL");
      await exited;
      running.delete(child);
    },
    async revive() {
      if (!relaunch) throw new Error(`${kind} cannot be started again`);
      child = await relaunch();
    },
    async stop() {
      await stopChild(child);
      rmSync(tmp, { recursive: true, force: true });
    },
  };
}

// The modules Debian enables on installation, plus dav and dav_fs as
// `a2enmod dav_fs` adds them; each with the configuration Debian ships.
const DEBIAN_MODULES = [
  "mpm_event", "access_compat", "alias", "auth_basic", "authn_core", "authn_file", "authz_core", "authz_host",
  "authz_user", "autoindex", "deflate", "dir", "env", "filter", "mime", "negotiation", "reqtimeout", "setenvif",
  "status", "dav", "dav_fs",
];

function apacheConfig(tmp: string, dav: string, port: number, asRoot: boolean, https: boolean): string {
  const lines = [
    `ServerRoot ${tmp}`,
    "ServerName 127.0.0.1",
    `DefaultRuntimeDir ${tmp}/run`,
    `PidFile ${tmp}/run/apache2.pid`,
    "Timeout 300",
    "KeepAlive On",
    "MaxKeepAliveRequests 100",
    "KeepAliveTimeout 5",
    "HostnameLookups Off",
    `ErrorLog ${tmp}/error.log`,
    "LogLevel warn",
  ];
  if (asRoot) lines.push("User www-data", "Group www-data");
  for (const mod of https ? [...DEBIAN_MODULES, "socache_shmcb", "ssl"] : DEBIAN_MODULES) {
    lines.push(`Include /etc/apache2/mods-available/${mod}.load`);
    const conf = `/etc/apache2/mods-available/${mod}.conf`;
    if (existsSync(conf)) lines.push(`Include ${conf}`);
  }
  lines.push(`Listen 127.0.0.1:${port}`);
  if (https) lines.push("SSLEngine on", `SSLCertificateFile ${tmp}/cert.pem`, `SSLCertificateKeyFile ${tmp}/key.pem`);
  lines.push(
    "<Directory />",
    "  Options FollowSymLinks",
    "  AllowOverride None",
    "  Require all denied",
    "</Directory>",
    "AccessFileName .htaccess",
    '<FilesMatch "^\\.ht">',
    "  Require all denied",
    "</FilesMatch>",
    'LogFormat "%{usec}t %m %U %>s" requests',
    `CustomLog ${tmp}/access.log requests`,
    `DocumentRoot ${dav}`,
    `<Directory ${dav}>`,
    "  Options Indexes FollowSymLinks",
    "  AllowOverride None",
    "  Dav On",
    "  AuthType Basic",
    "  AuthName pennark",
    `  AuthUserFile ${tmp}/htpasswd`,
    "  Require valid-user",
    "</Directory>",
  );
  return lines.join("\n") + "\n";
}

function wwwData(): { uid: number; gid: number } | null {
  try {
    const uid = Number(execFileSync("id", ["-u", "www-data"]).toString().trim());
    const gid = Number(execFileSync("id", ["-g", "www-data"]).toString().trim());
    return { uid, gid };
  } catch {
    return null;
  }
}

export interface ApacheOptions {
  /** Serve HTTPS with a self-signed certificate for 127.0.0.1 (clients need `insecure`). */
  https?: boolean;
}

/** Apache as a normal pre-forking server (not -X), in its own process group. */
export async function startApache(options: ApacheOptions = {}): Promise<DavServer> {
  const https = options.https ?? false;
  const tmp = mkdtempSync(path.join(os.tmpdir(), "pennark-apache-"));
  chmodSync(tmp, 0o755);
  const dav = path.join(tmp, "dav");
  const lock = path.join(tmp, "lock");
  for (const dir of [dav, lock, path.join(tmp, "run")]) mkdirSync(dir);
  const sha = createHash("sha1").update(DAV_PASSWORD).digest("base64");
  writeFileSync(path.join(tmp, "htpasswd"), `${DAV_USER}:{SHA}${sha}\n`);
  const asRoot = process.getuid?.() === 0;
  const www = asRoot ? wwwData() : null;
  if (www) for (const dir of [dav, lock]) chownSync(dir, www.uid, www.gid);
  if (https) {
    execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
      "-keyout", path.join(tmp, "key.pem"), "-out", path.join(tmp, "cert.pem"), "-days", "2",
      "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"], { stdio: "ignore" });
  }
  let lastError = "";
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    writeFileSync(path.join(tmp, "apache2.conf"), apacheConfig(tmp, dav, port, asRoot, https));
    const launch = () =>
      spawn("/usr/sbin/apache2", ["-f", path.join(tmp, "apache2.conf"), "-DFOREGROUND"], {
        detached: true,
        stdio: ["ignore", "ignore", "pipe"],
        env: { ...process.env, APACHE_LOCK_DIR: lock, APACHE_RUN_DIR: path.join(tmp, "run"), APACHE_LOG_DIR: tmp },
      });
    const child = launch();
    let stderr = "";
    child.stderr!.on("data", (chunk) => (stderr += chunk));
    running.add(child);
    if (await waitForPort(child, port)) {
      const relaunch = async () => {
        const again = launch();
        running.add(again);
        if (!(await waitForPort(again, port))) throw new Error("Apache did not start again");
        return again;
      };
      return makeServer("apache", port, dav, child, tmp, path.join(tmp, "access.log"), https ? www : undefined, relaunch);
    }
    await stopChild(child);
    lastError = stderr + (existsSync(path.join(tmp, "error.log")) ? readFileSync(path.join(tmp, "error.log"), "utf8") : "");
  }
  rmSync(tmp, { recursive: true, force: true });
  throw new Error(`Apache did not start: ${lastError}`);
}

export async function startRclone(): Promise<DavServer> {
  const tmp = mkdtempSync(path.join(os.tmpdir(), "pennark-rclone-"));
  const dav = path.join(tmp, "dav");
  mkdirSync(dav);
  let lastError = "";
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const child = spawn(
      "rclone",
      ["serve", "webdav", dav, "--addr", `127.0.0.1:${port}`, "--user", DAV_USER, "--pass", DAV_PASSWORD,
        "--config", path.join(tmp, "rclone.conf")],
      { detached: true, stdio: ["ignore", "ignore", "pipe"] },
    );
    let stderr = "";
    child.stderr!.on("data", (chunk) => (stderr += chunk));
    running.add(child);
    if (await waitForPort(child, port)) return makeServer("rclone", port, dav, child, tmp);
    await stopChild(child);
    lastError = stderr;
  }
  rmSync(tmp, { recursive: true, force: true });
  throw new Error(`rclone did not start: ${lastError}`);
}

export const davServerStarters = { apache: startApache, rclone: startRclone } as const;
