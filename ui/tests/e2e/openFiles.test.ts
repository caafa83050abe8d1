import { spawn } from "node:child_process";
import { copyFileSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { freshDataHome, hostBinary, hostEnv, launchApp, openLibraryInPage, repoRoot, type AppSession } from "./harness";

const fixture = (name: string) => join(repoRoot, "ui/tests/fixtures", name);

const readBooks = `${openLibraryInPage}
  const books = await all("books");
  db.close();
  return books.map((b) => b.title).sort();`;

// A later start of the program on the same library, beside the window: it
// must hand its files over and end.
function startAgain(dataHome: string, args: string[]): Promise<{ code: number | null; output: string }> {
  return new Promise((resolve, reject) => {
    const child = spawn(hostBinary, args, { env: hostEnv({ dataHome }), stdio: ["ignore", "pipe", "pipe"] });
    let output = "";
    child.stdout.on("data", (d) => (output += d.toString()));
    child.stderr.on("data", (d) => (output += d.toString()));
    child.on("error", reject);
    child.on("exit", (code) => resolve({ code, output }));
  });
}

describe("files opened from outside", () => {
  let app: AppSession | undefined;
  afterEach(async () => {
    await app?.close();
    app = undefined;
  });

  it("imports the command line's file, and a later start hands its files to the running window", async () => {
    const dataHome = freshDataHome();
    const files = mkdtempSync(join(tmpdir(), "pennark-open-"));
    const first = join(files, "三页.pdf");
    copyFileSync(fixture("three.pdf"), first);
    app = await launchApp({ dataHome, args: [first] });
    const title = "return document.querySelector('.rd-title')?.textContent";
    await app.waitFor<string>(title, (t) => t === "三页");
    await app.waitFor<string>("return document.querySelector('.rd-page-chip')?.textContent", (t) => /\/ 3$/.test(t ?? ""));
    const hosts = app.processes().length;

    // A second file through a second start: it lands in this window.
    const image = join(files, "picture.png");
    copyFileSync(fixture("b.png"), image);
    const handed = await startAgain(dataHome, [image]);
    expect(handed.code, handed.output).toBe(0);
    await app.waitFor<string>(title, (t) => t === "picture");

    // The same bytes under another name open the book they are in, not a copy.
    const again = join(files, "copy of three.pdf");
    copyFileSync(fixture("three.pdf"), again);
    expect((await startAgain(dataHome, [again])).code).toBe(0);
    await app.waitFor<string>(title, (t) => t === "三页");
    expect((await app.executeAsync<string[]>(readBooks))).toEqual(["picture", "三页"]);

    // A file that is not a PDF inside is named in a notice; nothing is stored.
    const broken = join(files, "broken.pdf");
    writeFileSync(broken, "not a pdf at all");
    expect((await startAgain(dataHome, [broken, join(files, "missing.pdf")])).code).toBe(0);
    const notice = await app.waitFor<string>("return document.querySelector('.app-opened-notice')?.textContent", Boolean);
    expect(notice).toContain("broken.pdf：这个 PDF 打不开，可能已损坏或设有密码");
    expect(notice).toContain("missing.pdf：这个 PDF 打不开，可能已损坏或设有密码");
    expect((await app.executeAsync<string[]>(readBooks))).toEqual(["picture", "三页"]);

    // A start without files only raises the window; still one host.
    expect((await startAgain(dataHome, [])).code).toBe(0);
    expect(app.processes().length).toBe(hosts);
    await app.screenshot("open-files-notice");
  });
});
