import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cdp, page, userEvent } from "vitest/browser";
import { SyncDialog } from "../../nas";
import { App } from "../../shelf";
import { getMeta, listBooks, purgeBook, putBook, putPages, setMeta } from "../../store";
import "../../shelf/theme.css";
import { mount } from "./fixtures";
import { clickAt, toScreen } from "./input";

// A stand-in for the desktop host: the secret commands seal by wrapping, and
// dav_fetch answers as a small WebDAV folder held in memory. The real host and
// real servers are exercised by the engine tests and the end-to-end test.
type Call = { cmd: string; args: Record<string, unknown> };
interface FakeHost {
  calls: Call[];
  ping: () => Promise<string>;
  protect: (text: string) => Promise<string>;
  unprotect: (text: string) => Promise<string>;
  fetch: (req: Record<string, unknown>) => Promise<unknown>;
}

function installHost(overrides: Partial<FakeHost> = {}): FakeHost {
  const folders = new Set<string>([""]);
  const files = new Map<string, { text?: string; b64?: string }>();
  const host: FakeHost = {
    calls: [],
    ping: async () => "连接正常，12 毫秒",
    protect: async (text) => `sealed(${[...text].reverse().join("")})`,
    unprotect: async (text) => [...text.replace(/^sealed\(|\)$/g, "")].reverse().join(""),
    fetch: async (req) => {
      const url = new URL(String(req.url));
      const path = decodeURIComponent(url.pathname).replace(/^\/lib\/?/, "").replace(/\/$/, "");
      const answer = (status: number, text: string | null = "") => ({ status, ok: status < 300, text, b64: null, length: null });
      if (req.method === "PROPFIND") {
        if (!folders.has(path)) return answer(404);
        const children = [...folders].filter((f) => f !== path && f.startsWith(path ? `${path}/` : "") && !f.slice(path ? path.length + 1 : 0).includes("/"));
        const own = `<d:response><d:href>/lib/${path}</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>`;
        const entries = children.map(
          (f) => `<d:response><d:href>/lib/${f}/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>`,
        );
        for (const f of files.keys()) {
          if (f.slice(0, f.lastIndexOf("/")) === path) {
            entries.push(`<d:response><d:href>/lib/${f}</d:href><d:propstat><d:prop><d:resourcetype/><d:getlastmodified>Mon, 21 Dec 2026 01:00:00 GMT</d:getlastmodified></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>`);
          }
        }
        return answer(207, `<?xml version="1.0"?><d:multistatus xmlns:d="DAV:">${own}${entries.join("")}</d:multistatus>`);
      }
      if (req.method === "MKCOL") {
        folders.add(path);
        return answer(201);
      }
      if (req.method === "PUT") {
        files.set(path, { text: (req.body as string | null) ?? undefined, b64: (req.body_b64 as string | null) ?? undefined });
        return answer(201);
      }
      const file = files.get(path);
      if (req.method === "GET" && file) {
        return req.mode === "bytes"
          ? { status: 200, ok: true, text: null, b64: file.b64 ?? btoa(file.text ?? ""), length: null }
          : answer(200, file.text ?? "");
      }
      return answer(404);
    },
    ...overrides,
  };
  const invoke = (cmd: string, args: Record<string, unknown>): Promise<unknown> => {
    host.calls.push({ cmd, args });
    if (cmd === "dav_ping") return host.ping();
    if (cmd === "secret_protect") return host.protect(String(args.text));
    if (cmd === "secret_unprotect") return host.unprotect(String(args.text));
    if (cmd === "dav_fetch") return host.fetch(args.req as Record<string, unknown>);
    return Promise.reject(`unknown command ${cmd}`);
  };
  (window as unknown as Record<string, unknown>).__PENNARK_HOST__ = { invoke, listen: () => () => {} };
  return host;
}

// A click on the scrim beside the dialog, near the window's corner.
async function clickScrim() {
  const p = toScreen(12, 12);
  for (const type of ["mousePressed", "mouseReleased"] as const) {
    await cdp().send("Input.dispatchMouseEvent", { type, x: p.x, y: p.y, button: "left", buttons: type === "mousePressed" ? 1 : 0, clickCount: 1 });
  }
}

let unmount: (() => void) | null = null;

function open() {
  const onClose = vi.fn();
  const onSynced = vi.fn();
  unmount = mount(<SyncDialog onClose={onClose} onSynced={onSynced} />);
  return { onClose, onSynced };
}

function close() {
  unmount?.();
  unmount = null;
}

const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector)!;
const field = (label: string) => page.getByLabelText(label);
const testButton = () => page.getByRole("button", { name: /测试连接|测试中…/ });
const syncButton = () => page.getByRole("button", { name: /立即同步|同步中…/ });
const closeButton = () => page.getByRole("button", { name: "关闭" });

beforeEach(async () => {
  await page.viewport(1000, 800);
  await setMeta("nas.config", undefined);
  await setMeta("nas.lastSync", undefined);
});

afterEach(() => {
  close();
  delete (window as unknown as Record<string, unknown>).__PENNARK_HOST__;
  vi.restoreAllMocks();
});

describe("sync dialog", () => {
  it("opens empty, with both actions off until an address that is not blank is typed", async () => {
    open();
    await expect.element(page.getByRole("dialog", { name: "NAS 同步" })).toBeVisible();
    await expect.element(field("服务器地址")).toHaveValue("");
    await expect.element(field("账号")).toHaveValue("");
    await expect.element(field("密码")).toHaveValue("");
    await expect.element(page.getByRole("checkbox")).not.toBeChecked();
    await expect.element(page.getByText("还没有同步过")).toBeVisible();
    await expect.element(page.getByText("当前是浏览器调试模式，WebDAV 会被跨域策略拦住。请用桌面端运行。")).toBeVisible();
    await expect.element(testButton()).toBeDisabled();
    await expect.element(syncButton()).toBeDisabled();
    await userEvent.type(field("服务器地址"), "   ");
    await expect.element(testButton()).toBeDisabled();
    await expect.element(syncButton()).toBeDisabled();
    await userEvent.type(field("服务器地址"), "x");
    await expect.element(testButton()).toBeEnabled();
    await expect.element(syncButton()).toBeEnabled();
    const address = $<HTMLInputElement>(".sy-field input");
    expect([address.placeholder, address.spellcheck, address.getAttribute("autocapitalize"), address.getAttribute("autocorrect")]).toEqual(
      ["http://192.168.1.10:5005/pennark", false, "off", "off"],
    );
    expect($<HTMLInputElement>("input[type=password]")).toBeTruthy();
  });

  it("tests the connection, then stores the settings with the password sealed", async () => {
    const host = installHost();
    open();
    await expect.element(page.getByText("当前是浏览器调试模式", { exact: false })).not.toBeInTheDocument();
    await userEvent.type(field("服务器地址"), "http://nas.local:5005/lib");
    await userEvent.type(field("账号"), "alice");
    await userEvent.type(field("密码"), "pä ss");
    await userEvent.click(page.getByText("允许自签证书（内网 NAS 通常需要）"));
    await userEvent.click(testButton());
    await expect.element(page.getByText("连接正常，12 毫秒")).toBeVisible();
    expect(host.calls.find((c) => c.cmd === "dav_ping")!.args).toEqual({
      url: "http://nas.local:5005/lib",
      user: "alice",
      password: "pä ss",
      insecure: true,
    });
    await expect.poll(() => getMeta("nas.config")).toEqual({
      baseUrl: "http://nas.local:5005/lib",
      user: "alice",
      insecure: true,
      passwordProtected: "sealed(ss äp)",
    });
    expect(JSON.stringify(await getMeta("nas.config"))).not.toContain("pä ss");

    // A new dialog starts from the stored settings, the password unsealed.
    close();
    open();
    await expect.element(field("密码")).toHaveValue("pä ss");
    await expect.element(field("服务器地址")).toHaveValue("http://nas.local:5005/lib");
    await expect.element(page.getByRole("checkbox")).toBeChecked();
  });

  it("reads settings stored earlier with a plain password", async () => {
    installHost();
    await setMeta("nas.config", { baseUrl: "http://old.nas/lib", user: "bob", password: "plain", insecure: false });
    open();
    await expect.element(field("密码")).toHaveValue("plain");
    await expect.element(field("账号")).toHaveValue("bob");
    // Sealed as soon as it is read.
    await expect.poll(() => getMeta("nas.config")).toEqual({
      baseUrl: "http://old.nas/lib",
      user: "bob",
      insecure: false,
      passwordProtected: "sealed(nialp)",
    });
  });

  it("shows why a stored password could not be unsealed, and fills the rest", async () => {
    const refusal = "无法解开保存的密码：它不是用这台电脑上这个账户的密钥保存的，请重新输入密码";
    installHost({ unprotect: () => Promise.reject(refusal) });
    await setMeta("nas.config", { baseUrl: "http://nas/lib", user: "carol", insecure: false, passwordProtected: "sealed(x)" });
    open();
    await expect.element(field("账号")).toHaveValue("carol");
    await expect.element(field("密码")).toHaveValue("");
    await expect.element(page.getByRole("alert")).toHaveTextContent(refusal);
    // A test tries the keyring again; refused again, nothing is tested or stored.
    await userEvent.click(testButton());
    await expect.element(testButton()).toHaveTextContent("测试连接");
    await expect.element(page.getByRole("alert")).toHaveTextContent(refusal);
    expect(await getMeta("nas.config")).toMatchObject({ user: "carol", passwordProtected: "sealed(x)" });
    await userEvent.type(field("密码"), "new");
    await userEvent.click(testButton());
    await expect.poll(() => getMeta("nas.config")).toMatchObject({ passwordProtected: "sealed(wen)" });
  });

  it("tries a stored password that would not unseal at opening once more when it syncs", async () => {
    let unseals = 0;
    const host = installHost({
      unprotect: async () => (++unseals === 1 ? Promise.reject("无法解开保存的密码：系统密钥环的请求被取消了（x）") : "pw"),
    });
    await setMeta("nas.config", { baseUrl: "http://nas/lib", user: "dan", insecure: false, passwordProtected: "sealed(wp)" });
    for (const book of await listBooks()) await purgeBook(book.id);
    open();
    await expect.element(page.getByRole("alert")).toBeVisible();
    await userEvent.click(syncButton());
    await expect.element(page.getByText("已经是最新的")).toBeVisible();
    const fetches = host.calls.filter((c) => c.cmd === "dav_fetch").map((c) => (c.args.req as { password: string }).password);
    expect(fetches.length).toBeGreaterThan(0);
    expect(new Set(fetches)).toEqual(new Set(["pw"]));
    expect(await getMeta("nas.config")).toMatchObject({ passwordProtected: "sealed(wp)" });
  });

  it("shows a failed test's own text and leaves the stored settings as they were", async () => {
    installHost({ ping: () => Promise.reject("NAS 返回了 401") });
    await setMeta("nas.config", { baseUrl: "http://kept/lib", user: "", insecure: false });
    open();
    await expect.element(field("服务器地址")).toHaveValue("http://kept/lib");
    await userEvent.fill(field("服务器地址"), "http://other/lib");
    await userEvent.click(testButton());
    // The same text a sync gives for the same cause.
    await expect.element(page.getByRole("alert")).toHaveTextContent("NAS 不接受这个账号或密码（401），检查后再试");
    expect(await getMeta("nas.config")).toEqual({ baseUrl: "http://kept/lib", user: "", insecure: false });
  });

  it("stores nothing and says so when the keyring refuses, and syncs on request without storing the password", async () => {
    const refusal = "无法加密保存密码：系统密钥环的请求被取消了（x）";
    let answer!: (sealed: Promise<string>) => void;
    const host = installHost({ protect: () => new Promise<string>((resolve) => (answer = resolve)) });
    const { onClose } = open();
    await userEvent.type(field("服务器地址"), "http://nas/lib");
    await userEvent.type(field("密码"), "pw");
    await userEvent.click(syncButton());
    // The keyring's prompt is open: the dialog says what it waits for and can be closed.
    await expect.element(page.getByText("等系统钥匙串保存密码…")).toBeVisible();
    await expect.element(closeButton()).toBeEnabled();
    answer(Promise.reject(refusal));
    await expect.element(page.getByRole("alert")).toHaveTextContent(
      "密码没有存进系统钥匙串。可以不保存密码先同步：密码只留在内存里，关掉墨舟就忘掉。" + refusal,
    );
    expect(await getMeta("nas.config")).toBeUndefined();
    expect(host.calls.some((c) => c.cmd === "dav_fetch")).toBe(false);

    await userEvent.click(page.getByRole("button", { name: "不保存密码，直接同步" }));
    await expect.element(page.getByText("已经是最新的")).toBeVisible();
    const fetched = host.calls.filter((c) => c.cmd === "dav_fetch").map((c) => (c.args.req as { password: string }).password);
    expect(fetched.length).toBeGreaterThan(0);
    expect(new Set(fetched)).toEqual(new Set(["pw"]));
    expect(await getMeta("nas.config")).toEqual({ baseUrl: "http://nas/lib", user: "", insecure: false });
    // Opened again in this run of the program, the dialog still has it.
    await userEvent.click(closeButton());
    expect(onClose).toHaveBeenCalled();
    close();
    open();
    await expect.element(field("密码")).toHaveValue("pw");
  });

  it("says the folder does not exist and creates it on the user's click", async () => {
    const host = installHost();
    const answer = host.fetch;
    let made = false;
    host.fetch = async (req) => {
      if (req.method === "MKCOL" && String(req.url) === "http://nas/lib/") made = true;
      if (!made && String(req.url).startsWith("http://nas/lib")) return { status: req.method === "MKCOL" ? 201 : 404, ok: false, text: "", b64: null, length: null };
      return answer(req);
    };
    await onlyBooks(1, true);
    open();
    await userEvent.type(field("服务器地址"), "http://nas/lib");
    await userEvent.click(syncButton());
    await expect.element(page.getByRole("alert")).toHaveTextContent("NAS 上还没有这个文件夹。地址没写错的话，可以让墨舟在 NAS 上创建它");
    expect(host.calls.filter((c) => c.cmd === "dav_fetch")).toHaveLength(1);
    await userEvent.click(page.getByRole("button", { name: "在 NAS 上创建这个文件夹" }));
    await expect.element(page.getByText("文件夹建好了，可以同步了")).toBeVisible();
    await userEvent.click(syncButton());
    await expect.element(page.getByText("送出 1 本")).toBeVisible();
  });

  it("keeps the close button in view under a long error list at 960 × 640", async () => {
    await page.viewport(960, 640);
    installHost();
    await onlyBooks(30, false);
    open();
    await userEvent.type(field("服务器地址"), "http://nas/lib");
    await userEvent.click(syncButton());
    await expect.element(page.getByRole("alert")).toBeVisible();
    const list = $(".sy-error");
    expect(list.querySelectorAll("li")).toHaveLength(30);
    expect(list.scrollHeight).toBeGreaterThan(list.clientHeight);
    await page.screenshot({ path: "../../../.vitest-attachments/sync-errors-960x640.png" });
    const close = $(".sy-close").getBoundingClientRect();
    expect(close.bottom).toBeLessThanOrEqual(640);
    expect(close.top).toBeGreaterThanOrEqual(0);
  });

  async function onlyBooks(count: number, withPage: boolean) {
    for (const book of await listBooks()) await purgeBook(book.id);
    for (let i = 0; i < count; i++) {
      const id = `book_sy_${Date.now()}_${i}`;
      await putBook({ id, title: `书${i + 1}`, coverColor: "#3E5C4B", createdAt: 1, updatedAt: 1, lastPageOrder: 0, pageCount: withPage ? 1 : 0 });
      if (withPage) await putPages([{ id: `${id}_p`, bookId: id, order: 0, kind: "blank", pattern: "ruled", width: 794, height: 1123 }]);
    }
  }

  it("syncs: busy while it runs, then the summary, the footer time and a reload", async () => {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const host = installHost();
    const answer = host.fetch;
    host.fetch = async (req) => {
      await gate;
      return answer(req);
    };
    await onlyBooks(1, true);
    const { onClose, onSynced } = open();
    await userEvent.type(field("服务器地址"), "http://nas/lib");
    await userEvent.click(syncButton());
    await expect.element(syncButton()).toHaveTextContent("同步中…");
    await expect.element(page.getByText("正在连接 NAS")).toBeVisible();
    await expect.element(testButton()).toBeDisabled();
    await expect.element(closeButton()).toBeDisabled();
    await clickScrim();
    expect(onClose).not.toHaveBeenCalled();
    expect($(".sy-spinner")).toBeTruthy();
    release();

    await expect.element(page.getByText("送出 1 本")).toBeVisible();
    await expect.element(syncButton()).toHaveTextContent("立即同步");
    expect(onSynced).toHaveBeenCalledTimes(1);
    expect(document.querySelector(".sy-progress")).toBeNull();
    expect(document.querySelector(".sy-error")).toBeNull();
    expect($(".sy-last").textContent).toBe(`上次同步 ${new Date((await getMeta<number>("nas.lastSync"))!).toLocaleString("zh-CN")}`);
    expect(getComputedStyle($(".sy-done")).color).toBe("rgb(62, 92, 75)");

    await userEvent.click(syncButton());
    await expect.element(page.getByText("已经是最新的")).toBeVisible();
    expect(onSynced).toHaveBeenCalledTimes(2);
  });

  it("lists every per-book error and no counts when nothing was done", async () => {
    installHost();
    await onlyBooks(5, false);
    const { onSynced } = open();
    await userEvent.type(field("服务器地址"), "http://nas/lib");
    await userEvent.click(syncButton());
    await expect.element(page.getByRole("alert")).toBeVisible();
    const errors = [...document.querySelectorAll(".sy-error li")].map((li) => li.textContent!);
    expect(errors).toHaveLength(5);
    for (const error of errors) expect(error).toMatch(/^上传《书\d》失败：这本书还没有页$/);
    expect(document.querySelector(".sy-done")).toBeNull();
    expect(onSynced).toHaveBeenCalledTimes(1);
  });

  it("shows a connection failure in the error line and keeps the last sync time", async () => {
    const host = installHost({
      fetch: async () => Promise.reject("连不上这个地址，检查对方是否开着、地址和端口是否正确（Couldn't connect to server）"),
    });
    const { onSynced } = open();
    await userEvent.type(field("服务器地址"), "http://nas/lib");
    await userEvent.click(syncButton());
    await expect.element(page.getByRole("alert")).toHaveTextContent(
      "连不上这个地址，检查对方是否开着、地址和端口是否正确（Couldn't connect to server）",
    );
    await expect.element(page.getByText("还没有同步过")).toBeVisible();
    expect(host.calls.filter((c) => c.cmd === "dav_fetch")).toHaveLength(1);
    expect(await getMeta("nas.config")).toMatchObject({ baseUrl: "http://nas/lib" });
    expect(onSynced).not.toHaveBeenCalled();
  });

  it("reloads the shelf after a run that stops once it has compared the books", async () => {
    const host = installHost();
    const fetch = host.fetch;
    host.fetch = async (req) =>
      req.method === "PROPFIND" && String(req.url).endsWith("/lib/deleted/books/")
        ? { status: 500, ok: false, text: "", b64: null, length: null }
        : fetch(req);
    const { onSynced } = open();
    await userEvent.type(field("服务器地址"), "http://nas/lib");
    await userEvent.click(syncButton());
    await expect.element(page.getByRole("alert")).toHaveTextContent("列出目录失败：NAS 出错了（500）");
    expect(onSynced).toHaveBeenCalledTimes(1);
    await expect.element(page.getByText("还没有同步过")).toBeVisible();
  });

  it("opens from the shelf's sync button and closes", async () => {
    installHost();
    unmount = mount(<App wiring={{ shelf: { dialogs: { SyncDialog } } }} />, { style: "height: 100vh;" });
    await clickAt(document.querySelector(".shelf-sync")!);
    await expect.element(page.getByRole("dialog", { name: "NAS 同步" })).toBeVisible();
    await userEvent.click(closeButton());
    await expect.element(page.getByRole("dialog", { name: "NAS 同步" })).not.toBeInTheDocument();
    await clickAt(document.querySelector(".shelf-sync")!);
    await expect.element(page.getByRole("dialog", { name: "NAS 同步" })).toBeVisible();
    await clickScrim();
    await expect.element(page.getByRole("dialog", { name: "NAS 同步" })).not.toBeInTheDocument();
  });
});

