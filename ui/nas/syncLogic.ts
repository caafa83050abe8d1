import { messageOf } from "../common";
import type { Page } from "../store";

// The pure decisions of a sync run: how two page lists merge, what an image's
// leading bytes say, and the texts the user sees.

export interface SyncProgress {
  stage: string;
  /** 1-based position within the stage's books, for the per-book stages. */
  current?: number;
  total?: number;
}

export interface SyncResult {
  uploaded: number;
  downloaded: number;
  mergedPages: number;
  pushedPages: number;
  pulledPages: number;
  removed: number;
  /** Points, strokes and deletions read from the NAS and left out as not valid. */
  dropped: number;
  errors: string[];
  /**
   * Set when the run stopped early (the NAS went away): the reason. What it
   * did till then is counted; `at` is then 0 and the last sync's time stays.
   */
  stopped?: string;
  at: number;
}

/** Page id → [NAS stroke file time, local ink stamp], as recorded at the end of the book's last sync. */
export type PageMarks = Record<string, [number, number]>;

export const STAGE_CONNECT = "正在连接 NAS";
export const STAGE_COMPARE = "正在比对书目";
export const STAGE_RECEIVE = "接收新书";
export const STAGE_DONE = "完成";
export const stageUpload = (title: string) => `上传《${title}》`;
export const stageSync = (title: string) => `同步《${title}》`;

/**
 * The text for a request that got no answer: the host's own sentence (it says
 * in Chinese what failed, the detail after it), else the browser's failure
 * with the plain connection sentence.
 */
export const connectionFailureText = (failure: unknown) =>
  typeof failure === "string" ? failure : `连不上这个地址（${failureText(failure)}）`;
export const purgeFailedText = (title: string, detail: string) => `删除《${title}》失败：${detail}`;
export const markerFailedText = (detail: string) => `推送删除标记失败：${detail}`;
export const MARKER_NOT_A_FILE = "NAS 上的删除标记不是文件";
export const unmarkFailedText = (title: string, detail: string) => `撤回《${title}》的删除标记失败：${detail}`;
export const uploadFailedText = (title: string, detail: string) => `上传《${title}》失败：${detail}`;
export const downloadFailedText = (bookId: string, detail: string) => `接收《${bookId}》失败：${detail}`;
export const syncFailedText = (title: string, detail: string) => `同步《${title}》失败：${detail}`;

/** The per-book error for a NAS book whose ids are those of another local book: a copied folder. */
export const copiedFolderText = (what: "页面" | "笔迹", title: string) =>
  `它的${what}和《${title}》的${what}编号相同，像是 NAS 上复制出来的文件夹，已跳过`;

export const NO_PAGES = "这本书还没有页";
export const SYNC_ALREADY_RUNNING = "同步已经在进行，等它结束再开始";
export const FOLDER_MISSING = "NAS 上还没有这个文件夹。地址没写错的话，可以让墨舟在 NAS 上创建它";
export const PDF_ASSET_MISSING = "PDF 源文件丢了，先在本地重新导入";
export const imageAssetMissing = (n: number) => `第 ${n} 页的图片丢了`;
export const notWebDavText = (status: number) => `这个地址答的不是 WebDAV 文件夹（${status}）`;
export const inkUnreadableText = (n: number) => `NAS 上第 ${n} 页的笔迹文件读不出来，这一页先不同步`;
export const NAS_BOOK_INCOMPLETE = "NAS 上这本书不完整";
export const NAS_PAGES_MISSING = "缺少页面结构";
export const NAS_META_UNREADABLE = "meta.json 读不出来";
export const PDF_DOWNLOAD_FAILED = "PDF 下载失败";

/** The message of an error object, else the value as text; "未知错误" when there is none. */
export function failureText(failure: unknown): string {
  return messageOf(failure);
}

// Created once: a collator is costly to build and the sort may run per book.
let collator: Intl.Collator | null = null;
function localeCompare(a: string, b: string): number {
  collator ??= new Intl.Collator();
  return collator.compare(a, b);
}

const byOrder = (a: Page, b: Page) => a.order - b.order;

/**
 * Local pages win (their record and order); pages only on the NAS are added;
 * pages deleted here are dropped. Equal orders are put in a stable sequence by
 * the ids in the user's locale, so both devices settle on the same list.
 */
export function mergePageLists(local: readonly Page[], remote: readonly Page[], deleted: ReadonlySet<string>): Page[] {
  const byId = new Map<string, Page>();
  for (const page of [...local].sort(byOrder)) byId.set(page.id, page);
  for (const page of [...remote].sort(byOrder)) {
    if (!byId.has(page.id)) byId.set(page.id, page);
  }
  const kept = [...byId.values()].filter((page) => !deleted.has(page.id));
  kept.sort((a, b) => a.order - b.order || localeCompare(a.id, b.id));
  return kept.map((page, order) => ({ ...page, order }));
}

/** True when the lists differ in length, or at some position in id or order. */
export function pageListsDiffer(a: readonly Page[], b: readonly Page[]): boolean {
  return a.length !== b.length || a.some((page, i) => page.id !== b[i].id || page.order !== b[i].order);
}

export function sniffImageType(bytes: Uint8Array): string {
  const a = bytes[0];
  const b = bytes[1];
  if (a === 0xff && b === 0xd8) return "image/jpeg";
  if (a === 0x89 && b === 0x50) return "image/png";
  if (a === 0x47 && b === 0x49) return "image/gif";
  if (a === 0x52 && b === 0x49) return "image/webp";
  return "image/jpeg";
}

/** "{stage}（{current}/{total}）" for the per-book stages, else the stage alone. */
export function progressText(progress: SyncProgress): string {
  return progress.total ? `${progress.stage}（${progress.current ?? 0}/${progress.total}）` : progress.stage;
}

/** Whether the run received, sent, merged or removed anything: shown beside its errors too. */
export function didSomething(result: SyncResult): boolean {
  return result.downloaded + result.uploaded + result.mergedPages + result.pushedPages + result.pulledPages + result.removed > 0;
}

export function summaryText(result: SyncResult): string {
  const parts: string[] = [];
  if (result.downloaded !== 0) parts.push(`收到 ${result.downloaded} 本`);
  if (result.uploaded !== 0) parts.push(`送出 ${result.uploaded} 本`);
  const exchanged = result.pushedPages + result.pulledPages;
  if (result.mergedPages !== 0) parts.push(`合并 ${result.mergedPages} 页标注`);
  else if (exchanged !== 0) parts.push(`同步 ${exchanged} 页标注`);
  if (result.removed !== 0) parts.push(`删掉 ${result.removed} 本`);
  if (result.dropped) parts.push(`NAS 上有 ${result.dropped} 处笔迹数据无效，已略过`);
  return parts.length > 0 ? parts.join("，") : "已经是最新的";
}

export function lastSyncText(at: number | undefined): string {
  if (typeof at !== "number" || !Number.isFinite(at) || at <= 0) return "还没有同步过";
  return `上次同步 ${new Date(at).toLocaleString("zh-CN")}`;
}
