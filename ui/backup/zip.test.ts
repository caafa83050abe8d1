import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { crc32 } from "./crc32";
import { NOT_A_ZIP, ZipReader, ZipWriter } from "./zip";

const work = mkdtempSync(join(tmpdir(), "pennark-zip-"));
afterAll(() => rmSync(work, { recursive: true, force: true }));
let fileNo = 0;

// Runs a Python body with `z`, a zipfile.ZipFile open for writing, and returns the archive's bytes.
function python(body: string): Uint8Array {
  const path = join(work, `case-${++fileNo}.zip`);
  const script = `import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], "w") as z:\n${body
    .trim()
    .split("\n")
    .map((line) => "    " + line.trim())
    .join("\n")}`;
  execFileSync("python3", ["-c", script, path]);
  return new Uint8Array(readFileSync(path));
}

const text = (bytes: Uint8Array | null) => (bytes === null ? null : new TextDecoder().decode(bytes));
const blob = (bytes: Uint8Array) => new Blob([bytes as BlobPart]);

describe("ZipReader", () => {
  it.each([
    [
      "stored and deflated entries, a folder, a UTF-8 name and an archive comment",
      `z.writestr("a.txt", "stored " * 3, compress_type=zipfile.ZIP_STORED)
       z.writestr("dir/", "")
       z.writestr("dir/b.txt", "deflated " * 50, compress_type=zipfile.ZIP_DEFLATED)
       z.writestr("图/c.txt", "名字", compress_type=zipfile.ZIP_DEFLATED)
       z.comment = b"x" * 300`,
      { "a.txt": "stored ".repeat(3), "dir/b.txt": "deflated ".repeat(50), "图/c.txt": "名字" },
    ],
    [
      "entries written with zip64 headers",
      `with z.open("big.txt", "w", force_zip64=True) as f: f.write(b"zip64 " * 10)
       z.writestr("small.txt", "s")`,
      { "big.txt": "zip64 ".repeat(10), "small.txt": "s" },
    ],
    [
      "an empty entry and an empty deflated entry",
      `z.writestr("empty", "")
       z.writestr("empty.z", "", compress_type=zipfile.ZIP_DEFLATED)`,
      { empty: "", "empty.z": "" },
    ],
  ])("reads %s, as Python's zipfile writes them", async (_name, body, files) => {
    const zip = await ZipReader.open(blob(python(body)));
    for (const [name, content] of Object.entries(files)) expect(text(await zip.read(name))).toBe(content);
    expect(zip.hasFile("dir/")).toBe(false);
    expect(await zip.read("missing.txt")).toBeNull();
  });

  it("reads an archive whose directory needs the zip64 end record (more than 65535 entries)", async () => {
    const zip = await ZipReader.open(
      blob(python(`for i in range(65540): z.writestr(f"f{i}", str(i))`)),
    );
    expect([text(await zip.read("f0")), text(await zip.read("f65539"))]).toEqual(["0", "65539"]);
  });

  it("reads what the writer writes, entries in the order added", async () => {
    const writer = new ZipWriter(3);
    await writer.addFile("one.txt", [new TextEncoder().encode("one")]);
    writer.addFolder("two/");
    const large = new Uint8Array(3 << 20).map((_, i) => i % 7);
    await writer.addFile("two/large.bin", [large.slice()]);
    const archive = new Uint8Array(await (await writer.finish("application/zip")).arrayBuffer());
    const zip = await ZipReader.open(blob(archive));
    expect(text(await zip.read("one.txt"))).toBe("one");
    expect(Buffer.compare((await zip.read("two/large.bin"))!, large)).toBe(0);
  });

  it("writes the zip64 end record when there are more entries than the plain one counts", async () => {
    const writer = new ZipWriter(3);
    for (let i = 0; i < 65537; i++) await writer.addFile(`f${i}`, [new TextEncoder().encode(String(i))]);
    const bytes = new Uint8Array(await (await writer.finish("application/zip")).arrayBuffer());
    const zip = await ZipReader.open(blob(bytes));
    expect([text(await zip.read("f0")), text(await zip.read("f65536"))]).toEqual(["0", "65536"]);
    const path = join(work, "many.zip");
    writeFileSync(path, bytes);
    const check = `import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\nprint(len(z.infolist()), z.read("f65536").decode())`;
    expect(execFileSync("python3", ["-c", check, path], { encoding: "utf8" }).trim()).toBe("65537 65536");
  }, 60_000);

  it.each<[string, () => Uint8Array]>([
    ["an empty file", () => new Uint8Array(0)],
    ["text", () => new TextEncoder().encode("%PDF-1.4 not a zip at all")],
    ["an archive cut short", () => python(`z.writestr("a.txt", "a" * 1000)`).slice(0, -30)],
    ["an end record pointing past the file", () => {
      const bytes = python(`z.writestr("a.txt", "a")`);
      new DataView(bytes.buffer).setUint32(bytes.length - 6, 0x7ffffff0, true);
      return bytes;
    }],
  ])("refuses %s with its own message", async (_name, make) => {
    await expect(ZipReader.open(blob(make()))).rejects.toThrow(NOT_A_ZIP);
  });

  // Whole reads and Blob reads check alike.
  const readers: [string, (zip: ZipReader, name: string) => Promise<Uint8Array | null>][] = [
    ["read", (zip, name) => zip.read(name)],
    ["readBlob", async (zip, name) => new Uint8Array(await (await zip.readBlob(name, "text/plain"))!.arrayBuffer())],
  ];
  const deflated = "abcdefgh".repeat(500) + "ijklmnop".repeat(300);
  const entry = () => python(`z.writestr("a.txt", ${JSON.stringify(deflated)}, compress_type=zipfile.ZIP_DEFLATED)`);
  const central = (bytes: Uint8Array) => new DataView(bytes.buffer).getUint32(bytes.length - 6, true);

  it.each(readers)("%s gives a deflated entry whole", async (_name, read) => {
    expect(text(await read(await ZipReader.open(blob(entry())), "a.txt"))).toBe(deflated);
  });

  it.each(
    readers.flatMap(([reader, read]) =>
      (
        [
          // The deflated data starts after the 30-byte local header and the name.
          ["damaged data", (bytes: Uint8Array) => { for (let at = 30 + 5 + 2; at < 30 + 5 + 20; at++) bytes[at] ^= 0xff; }],
          ["a declared size one byte short", (bytes: Uint8Array) => { const at = central(bytes) + 24; new DataView(bytes.buffer).setUint32(at, deflated.length - 1, true); }],
          ["a declared size one byte long", (bytes: Uint8Array) => { const at = central(bytes) + 24; new DataView(bytes.buffer).setUint32(at, deflated.length + 1, true); }],
          ["a wrong checksum", (bytes: Uint8Array) => { const at = central(bytes) + 16; new DataView(bytes.buffer).setUint32(at, 0x12345678, true); }],
        ] as const
      ).map(([harm, change]) => [reader, harm, read, change] as const),
    ),
  )("%s names the entry with %s", async (_reader, _harm, read, change) => {
    const bytes = entry();
    change(bytes);
    await expect(read(await ZipReader.open(blob(bytes)), "a.txt")).rejects.toThrow("备份文件里的 a.txt 已损坏");
  });
});

describe("crc32", () => {
  it("gives the zip checksum, also when continued over pieces of any length", () => {
    const bytes = new TextEncoder().encode("123456789".repeat(7));
    const whole = crc32(bytes);
    expect(crc32(new TextEncoder().encode("123456789"))).toBe(0xcbf43926);
    expect(crc32(new Uint8Array(0))).toBe(0);
    for (const cut of [1, 5, 8, 13, 62]) expect(crc32(bytes.subarray(cut), crc32(bytes.subarray(0, cut)))).toBe(whole);
  });
});
