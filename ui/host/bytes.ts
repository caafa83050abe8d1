import { bridgeObject } from "./bridge";

// File contents to and from the NAS through the host's byte path: a fetch of a
// reserved path of the page's own origin, whose body the host streams to the
// NAS and whose answer is the NAS's, streamed back. Nothing is copied into
// JSON or base64 on the way; the bridge's commands carry texts only.

export const BYTE_PATH = "/_host/dav";
const FAILURE_PATH = "/_host/dav/failure/";
const PART_PATH = "/_host/dav/part/";

// The web view hands the host an ArrayBuffer body but not a Blob one, so a
// file goes up a slice at a time: only one slice is in the page's memory. A
// file coming down is gathered in pieces of the same size.
export const PART_SIZE = 8 * 1024 * 1024;

export interface HostByteRequest {
  method: string;
  /** Absolute and already percent-encoded, as for dav_fetch. */
  url: string;
  user: string;
  password: string;
  insecure: boolean;
  contentType?: string;
  depth?: string;
  body?: Blob;
}

export interface HostByteResponse {
  status: number;
  ok: boolean;
  body: Blob;
  /** The length the NAS declared, when it did. */
  length: number | null;
}

let transfers = 0;

// The page's own origin in the web view.
const at = (path: string) => (bridgeObject()?.byteOrigin ?? "") + path;

function transferName(): string {
  transfers += 1;
  return `${Date.now().toString(36)}-${transfers.toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
}

function describe(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return String(failure ?? "");
}

// The host's own message for a transfer that broke after it began; the
// browser's description of the broken stream says nothing useful.
async function brokenTransferText(transfer: string, failure: unknown): Promise<string> {
  try {
    const answer = await fetch(at(FAILURE_PATH + transfer), { method: "POST", headers: { "Pennark-Transfer": transfer } });
    if (answer.status === 200) return await answer.text();
  } catch {
    // Told as the browser tells it, below.
  }
  const detail = describe(failure);
  return detail ? `网络错误：传输中断（${detail}）` : "网络错误：传输中断";
}

async function sendParts(transfer: string, body: Blob, answered: () => boolean): Promise<void> {
  for (let offset = 0; offset < body.size && !answered(); offset += PART_SIZE) {
    const slice = await body.slice(offset, offset + PART_SIZE).arrayBuffer();
    const sent = await fetch(at(PART_PATH + transfer), {
      method: "POST",
      headers: { "Pennark-Transfer": transfer },
      body: slice,
      cache: "no-store",
    });
    if (!sent.ok) return;
  }
}

// The answer read as it streams and kept as a Blob of Blobs a piece long:
// Response.blob() costs the web view time that grows with the square of the
// file and holds copies of it in the page's process, while each piece's bytes
// leave the page once they are a Blob.
async function bodyInPieces(response: Response): Promise<Blob> {
  const type = response.headers.get("Content-Type") ?? "";
  if (!response.body) return new Blob([], { type });
  const reader = response.body.getReader();
  const pieces: Blob[] = [];
  let chunks: BlobPart[] = [];
  let held = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    chunks.push(value);
    held += value.byteLength;
    if (held >= PART_SIZE) {
      pieces.push(new Blob(chunks));
      chunks = [];
      held = 0;
    }
  }
  if (held > 0) pieces.push(new Blob(chunks));
  return new Blob(pieces, { type });
}

/**
 * One WebDAV request with a file as its body or its answer. Rejects with the
 * host's plain message text when the exchange cannot be carried out, as
 * dav_fetch does; every HTTP status is an answer.
 */
export async function hostByteFetch(request: HostByteRequest): Promise<HostByteResponse> {
  const transfer = transferName();
  const headers: Record<string, string> = {
    "Pennark-Method": encodeURIComponent(request.method),
    "Pennark-Url": encodeURIComponent(request.url),
    "Pennark-User": encodeURIComponent(request.user),
    "Pennark-Password": encodeURIComponent(request.password),
    "Pennark-Insecure": request.insecure ? "1" : "0",
    "Pennark-Transfer": transfer,
  };
  if (request.contentType) headers["Pennark-Content-Type"] = encodeURIComponent(request.contentType);
  if (request.depth) headers["Pennark-Depth"] = encodeURIComponent(request.depth);
  const body = request.body;
  if (body) {
    headers["Pennark-Length"] = String(body.size);
    headers["Pennark-Body"] = "parts";
  }

  let response: Response;
  try {
    const answer = fetch(at(BYTE_PATH), { method: "POST", headers, cache: "no-store" });
    // The pieces stop when the answer comes first (the NAS refused or went away).
    let answered = false;
    const sending = body && body.size > 0 ? sendParts(transfer, body, () => answered) : Promise.resolve();
    sending.catch(() => {});
    response = await answer.finally(() => (answered = true));
  } catch (failure) {
    throw await brokenTransferText(transfer, failure);
  }
  if (response.headers.get("Pennark-Failure") === "1") throw await response.text();
  let received: Blob;
  try {
    received = await bodyInPieces(response);
  } catch (failure) {
    throw await brokenTransferText(transfer, failure);
  }
  const declared = response.headers.get("Pennark-Length");
  const length = declared === null ? null : Number(declared);
  // A body cut short must never pass for the whole file.
  if (length !== null && received.size !== length) {
    throw `网络错误：下载不完整，收到 ${received.size} 字节，应有 ${length} 字节`;
  }
  return { status: response.status, ok: response.ok, body: received, length };
}
