import { readFileSync } from "node:fs";
import path from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import { PART_SIZE } from "../host/bytes";
import { davServerStarters, startApache } from "../tests/support/davServers";
import { useDavWorld } from "../tests/support/davWorld";
import { DavError, davClient, davStatusMessage, type NasConfig } from "./dav";

// Every operation against both real servers, once through the native
// dav_fetch / dav_ping (host mode) and once with fetch (browser mode, which
// Node allows without cross-origin rules).
const servers = ["apache", "rclone"] as const;
const modes = ["host", "browser"] as const;

describe.each(servers)("WebDAV client against %s", (kind) => {
  // Each mode installs the bridge itself, or runs without it.
  const world = useDavWorld(davServerStarters[kind], { install: false });

  describe.each(modes)("in %s mode", (mode) => {
    let config: NasConfig;
    let folder: string;

    beforeAll(async () => {
      folder = `lib-${mode}`;
      await world.server.mkdir(folder);
      // As a user types it: blanks around, no scheme, trailing slash.
      config = { ...world.server.config(), baseUrl: `  ${world.server.origin.replace("http://", "")}/${folder}/ ` };
    });
    const withBridge = async <T>(run: () => Promise<T>): Promise<T> => {
      if (mode === "host") world.bridge.install();
      try {
        return await run();
      } finally {
        world.bridge.uninstall();
      }
    };

    it("tests the connection of a folder typed without a trailing slash", async () => {
      const sentence = await withBridge(() => davClient.ping({ ...config, baseUrl: `${world.server.origin}/${folder}` }));
      expect(sentence).toMatch(/^连接正常，\d+ 毫秒$/);
      const wrong = withBridge(() => davClient.ping({ ...config, password: "nope" }));
      // The same text in both modes, and the same a sync gives.
      await expect(wrong).rejects.toMatchObject({ name: "DavError", status: 401, message: "NAS 不接受这个账号或密码（401），检查后再试" });
    });

    it("creates folders, existing ones included, and lists them", async () => {
      await withBridge(async () => {
        await davClient.mkdirs(config, "/books/书 一/ink/");
        await davClient.mkdirs(config, "books/书 一/ink");
        await davClient.mkcol(config, "books");
        await davClient.mkdirs(config, "deleted/books");
        // A listing leaves out the entry of the folder listed, the configured one too.
        const top = await davClient.list(config, "");
        expect(top.map((e) => [e.name, e.isDir]).sort()).toEqual([
          ["books", true],
          ["deleted", true],
        ]);
        const books = await davClient.list(config, "books");
        expect(books.map((e) => e.name)).toEqual(["书 一"]);
        expect(books[0]!.isDir).toBe(true);
        expect(await davClient.list(config, "books/书 一/ink/")).toEqual([]);
      });
      if (mode === "host") {
        expect(world.bridge.calls.filter((c) => c.cmd === "dav_fetch").map((c) => (c.args.req as { url: string }).url)).toContain(
          `${world.server.origin}/${folder}/books/%E4%B9%A6%20%E4%B8%80/ink/`,
        );
      }
    });

    it("writes and reads text and bytes, and reports sizes and times", async () => {
      const bytes = new Uint8Array(256).map((_, k) => k);
      const b64 = Buffer.from(bytes).toString("base64");
      const before = Date.now() - 2000;
      await withBridge(async () => {
        await davClient.mkdirs(config, "books/b1/images");
        await davClient.writeText(config, "books/b1/meta.json", '{"id":"b1","title":"墨舟"}');
        await davClient.writeB64(config, "books/b1/images/p 1.bin", b64, "image/png");
        await davClient.writeB64(config, "books/b1/empty.bin", "");
        expect(await davClient.readText(config, "books/b1/meta.json")).toBe('{"id":"b1","title":"墨舟"}');
        expect(await davClient.readB64(config, "books/b1/images/p 1.bin")).toBe(b64);
        expect(await davClient.readB64(config, "books/b1/empty.bin")).toBe("");
        const entries = await davClient.list(config, "books/b1");
        const byName = new Map(entries.map((e) => [e.name, e]));
        expect([...byName.keys()].sort()).toEqual(["empty.bin", "images", "meta.json"]);
        expect(byName.get("meta.json")).toMatchObject({ isDir: false, size: Buffer.byteLength('{"id":"b1","title":"墨舟"}') });
        expect(byName.get("images")!.isDir).toBe(true);
        expect(byName.get("meta.json")!.modified).toBeGreaterThan(before);
        expect(byName.get("meta.json")!.modified).toBeLessThan(Date.now() + 2000);
        const images = await davClient.list(config, "books/b1/images");
        expect(images.map((e) => [e.name, e.size])).toEqual([["p 1.bin", 256]]);
      });
    });

    it("writes and reads files as Blobs, one of several pieces too, never as base64 through the bridge", async () => {
      const big = new Uint8Array(PART_SIZE * 2 + 12345).map((_, k) => (k * 2654435761) >>> 24);
      const callsBefore = world.bridge.calls.length;
      await withBridge(async () => {
        await davClient.mkdirs(config, "files");
        await davClient.writeBlob(config, "files/书 1.pdf", new Blob([big]), "application/pdf");
        await davClient.writeBlob(config, "files/empty.bin", new Blob([]));
        const back = await davClient.readBlob(config, "files/书 1.pdf");
        expect(Buffer.compare(Buffer.from(await back!.arrayBuffer()), Buffer.from(big))).toBe(0);
        expect((await davClient.readBlob(config, "files/empty.bin"))!.size).toBe(0);
        expect(await davClient.readBlob(config, "files/none.bin")).toBeNull();
        await expect(davClient.readBlob({ ...config, password: "nope" }, "files/书 1.pdf")).rejects.toMatchObject({
          name: "DavError",
          status: 401,
          message: davStatusMessage(401, "下载文件"),
        });
      });
      expect(readFileSync(path.join(world.server.root, folder, "files/书 1.pdf")).length).toBe(big.length);
      const bodies = world.bridge.calls.slice(callsBefore).map((c) => c.args.req as { body_b64?: unknown; mode?: unknown });
      expect(bodies.some((req) => req.body_b64 || req.mode === "bytes")).toBe(false);
    });

    it("treats missing things as the operations' table says", async () => {
      await withBridge(async () => {
        expect(await davClient.list(config, "nowhere", true)).toEqual([]);
        await expect(davClient.list(config, "nowhere")).rejects.toMatchObject({ name: "DavError", status: 404 });
        expect(await davClient.readText(config, "nowhere.json")).toBeNull();
        expect(await davClient.readB64(config, "nowhere.bin")).toBeNull();
        await davClient.remove(config, "nowhere.json");
        await davClient.mkdirs(config, "gone");
        await davClient.writeText(config, "gone/x.json", "{}");
        expect(await davClient.exists(config, "gone/x.json")).toBe(true);
        expect(await davClient.exists(config, "gone")).toBe(true);
        expect(await davClient.exists(config, "gone/")).toBe(true);
        expect(await davClient.exists(config, "gone/y.json")).toBe(false);
        await davClient.remove(config, "gone/x.json");
        expect(await davClient.readText(config, "gone/x.json")).toBeNull();
        await davClient.remove(config, "gone");
        expect(await davClient.exists(config, "gone")).toBe(false);
      });
    });

    it("throws DavError with the user's text for refused statuses", async () => {
      await withBridge(async () => {
        const make = davClient.mkcol(config, "no/such");
        await expect(make).rejects.toBeInstanceOf(DavError);
        await expect(make).rejects.toMatchObject({
          status: 409,
          message:
            "创建目录失败：上级目录不存在（409）。地址要写到具体文件夹，比如 http://192.168.1.10:5005/pennark，不能只写到端口",
        });
        // Apache refuses a file in a missing folder with 409, rclone with 404.
        const write = davClient.writeText(config, "no/such/folder/x.json", "{}");
        await expect(write).rejects.toMatchObject(
          kind === "apache"
            ? { status: 409, message: expect.stringMatching(/^上传文件失败：上级目录不存在（409）/) }
            : { status: 404, message: "上传文件失败：路径不存在（404）" },
        );
        const wrong = { ...config, password: "nope" };
        // One cause, one text, whatever the request.
        // Each request starts once the one before has failed: none is left unawaited meanwhile.
        const requests = [() => davClient.list(wrong, ""), () => davClient.mkcol(wrong, "x"), () => davClient.readText(wrong, "x")];
        for (const refused of requests) {
          await expect(refused()).rejects.toMatchObject({ status: 401, message: "NAS 不接受这个账号或密码（401），检查后再试" });
        }
      });
    });
  });

  it("passes transport failures on unchanged", async () => {
    await world.server.stop();
    const config = world.server.config("lib-host");
    world.bridge.install();
    try {
      await expect(davClient.list(config, "")).rejects.toMatch(/^连不上这个地址，检查对方是否开着、地址和端口是否正确（.+）$/);
    } finally {
      world.bridge.uninstall();
    }
    await expect(davClient.list(config, "")).rejects.toBeInstanceOf(TypeError);
  });
});

describe("WebDAV client against Apache over HTTPS with a self-signed certificate", () => {
  const world = useDavWorld(() => startApache({ https: true }));
  beforeAll(() => world.server.mkdir("lib"));

  it("works only when the certificate is accepted", async () => {
    const trusting = { ...world.server.config("lib"), insecure: true };
    const checking = { ...trusting, insecure: false };
    await expect(davClient.ping(checking)).rejects.toMatch(/^对方的安全证书不受信任（.+）。内网 NAS 的自签证书可以勾选“允许自签证书”$/);
    await expect(davClient.list(checking, "")).rejects.toMatch(/^对方的安全证书不受信任/);
    expect(await davClient.ping(trusting)).toMatch(/^连接正常，\d+ 毫秒$/);
    await davClient.mkdirs(trusting, "books/b");
    await davClient.writeText(trusting, "books/b/meta.json", '{"id":"b"}');
    expect(await davClient.readText(trusting, "books/b/meta.json")).toBe('{"id":"b"}');
    expect((await davClient.list(trusting, "books")).map((e) => e.name)).toEqual(["b"]);
  });
});
