// Zip writing and reading for the backup archive: a standard zip with DEFLATE
// entries, compressed by fflate. Large entries are compressed in workers,
// several at a time (entries are independent), and the finished output is
// gathered into Blobs as it comes, so neither the page's thread nor its heap
// carries the whole archive. Reading takes one entry at a time from the file.
import { AsyncDeflate, Deflate, Inflate, deflateSync } from "fflate";
import { compressionConcurrency as concurrency, compressionWorkersUsable as workersUsable } from "../common";
import { crc32 } from "./crc32";

type Level = 0 | 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8 | 9;

// Below this an entry is compressed on the page's thread: a worker costs more.
const WORKER_MIN_BYTES = 1 << 20;
// Input handed to the page-thread compressor at a time, with a turn of the
// event loop after each, so the page keeps painting its progress.
const SLICE = 4 << 20;
// Compressed output is gathered into a Blob whenever this much is pending.
const FOLD = 32 << 20;
const MS_DOS_DIRECTORY = 0x10;

const nextTurn = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** Blob parts gathered from many small chunks, folded into a Blob whenever enough is pending. */
class BlobGather {
  readonly parts: Blob[] = [];
  private pending: Uint8Array[] = [];
  private pendingBytes = 0;
  bytes = 0;

  push(chunk: Uint8Array | Blob): void {
    if (chunk instanceof Blob) {
      this.fold();
      this.parts.push(chunk);
      this.bytes += chunk.size;
      return;
    }
    this.pending.push(chunk);
    this.pendingBytes += chunk.length;
    this.bytes += chunk.length;
    if (this.pendingBytes >= FOLD) this.fold();
  }

  fold(): void {
    if (this.pending.length === 0) return;
    this.parts.push(new Blob(this.pending as BlobPart[]));
    this.pending = [];
    this.pendingBytes = 0;
  }

  blob(type?: string): Blob {
    this.fold();
    return new Blob(this.parts, type ? { type } : undefined);
  }
}

interface Compressed {
  crc: number;
  size: number;
  data: Blob | Uint8Array;
  compressedSize: number;
}

interface WrittenEntry {
  name: Uint8Array;
  utf8: boolean;
  method: number;
  mtime: number;
  attributes: number;
  crc: number;
  size: number;
  compressedSize: number;
  offset: number;
}

const U32_MAX = 0xffffffff;
const DEFLATED_METHOD = 8;
const UTF8_FLAG = 0x800;

function dosTime(ms: number): number {
  const d = new Date(ms);
  const year = Math.min(127, Math.max(0, d.getFullYear() - 1980));
  return ((year << 25) | ((d.getMonth() + 1) << 21) | (d.getDate() << 16) | (d.getHours() << 11) | (d.getMinutes() << 5) | (d.getSeconds() >> 1)) >>> 0;
}

function header(length: number): { bytes: Uint8Array; data: DataView } {
  const bytes = new Uint8Array(length);
  return { bytes, data: new DataView(bytes.buffer) };
}

function setU64(data: DataView, at: number, value: number): void {
  data.setUint32(at, value % 0x100000000, true);
  data.setUint32(at + 4, Math.floor(value / 0x100000000), true);
}

/**
 * Writes a zip archive: each entry's local header carries its CRC-32 and
 * sizes (no data descriptors, so streaming readers take every entry), zip64
 * fields where a size or offset does not fit 32 bits. Entries are compressed
 * several at a time, large ones in workers, and written out in the order added.
 */
export class ZipWriter {
  private readonly out = new BlobGather();
  private readonly entries: WrittenEntry[] = [];
  private failure: Error | null = null;
  private readonly running: Promise<unknown>[] = [];
  private readonly slots = concurrency();
  // Each entry is written once the one before it is.
  private written: Promise<void> = Promise.resolve();

  constructor(private readonly level: Level) {}

  private check() {
    if (this.failure) throw this.failure;
  }

  private enqueue(name: string, method: number, attributes: number, result: Promise<Compressed>): void {
    const mtime = Date.now();
    const nameBytes = new TextEncoder().encode(name);
    const utf8 = nameBytes.length !== name.length;
    this.written = this.written.then(async () => {
      const done = await result;
      if (this.failure) return;
      const entry: WrittenEntry = { name: nameBytes, utf8, method, mtime, attributes, ...done, offset: this.out.bytes };
      this.out.push(this.localHeader(entry));
      this.out.push(done.data);
      this.entries.push(entry);
    });
    this.written = this.written.catch((error: unknown) => {
      this.failure ??= error instanceof Error ? error : new Error(String(error));
    });
  }

  private localHeader(entry: WrittenEntry): Uint8Array {
    const zip64 = entry.size >= U32_MAX || entry.compressedSize >= U32_MAX;
    const extra = zip64 ? 20 : 0;
    const { bytes, data } = header(30 + entry.name.length + extra);
    data.setUint32(0, 0x04034b50, true);
    data.setUint16(4, zip64 ? 45 : 20, true);
    data.setUint16(6, entry.utf8 ? UTF8_FLAG : 0, true);
    data.setUint16(8, entry.method, true);
    data.setUint32(10, dosTime(entry.mtime), true);
    data.setUint32(14, entry.crc, true);
    data.setUint32(18, zip64 ? U32_MAX : entry.compressedSize, true);
    data.setUint32(22, zip64 ? U32_MAX : entry.size, true);
    data.setUint16(26, entry.name.length, true);
    data.setUint16(28, extra, true);
    bytes.set(entry.name, 30);
    if (zip64) {
      const at = 30 + entry.name.length;
      data.setUint16(at, 0x0001, true);
      data.setUint16(at + 2, 16, true);
      setU64(data, at + 4, entry.size);
      setU64(data, at + 12, entry.compressedSize);
    }
    return bytes;
  }

  private centralHeader(entry: WrittenEntry): Uint8Array {
    const wide = [entry.size >= U32_MAX, entry.compressedSize >= U32_MAX, entry.offset >= U32_MAX];
    const extra = wide.some(Boolean) ? 4 + 8 * wide.filter(Boolean).length : 0;
    const { bytes, data } = header(46 + entry.name.length + extra);
    data.setUint32(0, 0x02014b50, true);
    data.setUint16(4, extra ? 45 : 20, true);
    data.setUint16(6, extra ? 45 : 20, true);
    data.setUint16(8, entry.utf8 ? UTF8_FLAG : 0, true);
    data.setUint16(10, entry.method, true);
    data.setUint32(12, dosTime(entry.mtime), true);
    data.setUint32(16, entry.crc, true);
    data.setUint32(20, wide[1] ? U32_MAX : entry.compressedSize, true);
    data.setUint32(24, wide[0] ? U32_MAX : entry.size, true);
    data.setUint16(28, entry.name.length, true);
    data.setUint16(30, extra, true);
    data.setUint32(38, entry.attributes, true);
    data.setUint32(42, wide[2] ? U32_MAX : entry.offset, true);
    bytes.set(entry.name, 46);
    if (extra) {
      let at = 46 + entry.name.length;
      data.setUint16(at, 0x0001, true);
      data.setUint16(at + 2, extra - 4, true);
      at += 4;
      // In this order, only those that did not fit.
      for (const [index, value] of [entry.size, entry.compressedSize, entry.offset].entries()) {
        if (!wide[index]) continue;
        setU64(data, at, value);
        at += 8;
      }
    }
    return bytes;
  }

  /**
   * A compressed file entry made of the given chunks, its time the moment it
   * is added. Chunks may go to a worker by transfer: each must own its buffer
   * and is not to be used afterwards.
   */
  async addFile(name: string, chunks: Iterable<Uint8Array>): Promise<void> {
    while (this.running.length >= this.slots) await this.running.shift();
    this.check();
    // More than one chunk, or one large one, is worth a worker.
    const rest = chunks[Symbol.iterator]();
    const head: Uint8Array[] = [];
    while (head.length < 2) {
      const next = rest.next();
      if (next.done) break;
      head.push(next.value);
    }
    const all = function* () {
      yield* head;
      for (let next = rest.next(); !next.done; next = rest.next()) yield next.value;
    };
    const large = head.length > 1 || (head.length === 1 && head[0].length >= WORKER_MIN_BYTES);
    const gather = new BlobGather();
    let crc = 0;
    let size = 0;
    const take = (chunk: Uint8Array) => {
      crc = crc32(chunk, crc);
      size += chunk.length;
    };
    const finished = (): Compressed => ({ crc, size, data: gather.blob(), compressedSize: gather.bytes });
    if (large && (await workersUsable())) {
      const result = new Promise<Compressed>((resolve, reject) => {
        const deflater = new AsyncDeflate({ level: this.level }, (error, chunk, final) => {
          if (error) return reject(error);
          gather.push(chunk);
          if (final) resolve(finished());
        });
        for (const chunk of all()) {
          // The checksum first: the chunk's buffer is moved to the worker.
          take(chunk);
          deflater.push(chunk, false);
        }
        deflater.push(new Uint8Array(0), true);
      });
      this.running.push(result.catch(() => undefined));
      this.enqueue(name, DEFLATED_METHOD, 0, result);
      return;
    }
    let failure: unknown = null;
    if (head.length <= 1) {
      // One small chunk: one call, without a streaming compressor's buffers.
      const only = head[0] ?? new Uint8Array(0);
      take(only);
      const data = deflateSync(only, { level: this.level });
      this.enqueue(name, DEFLATED_METHOD, 0, Promise.resolve({ crc, size, data, compressedSize: data.length }));
      return;
    }
    const deflater = new Deflate({ level: this.level }, (chunk) => gather.push(chunk));
    try {
      for (const chunk of all()) {
        for (let at = 0; at < chunk.length; at += SLICE) {
          const slice = chunk.subarray(at, at + SLICE);
          take(slice);
          deflater.push(slice, false);
          if (chunk.length > SLICE) await nextTurn();
        }
      }
      deflater.push(new Uint8Array(0), true);
    } catch (error) {
      failure = error;
    }
    this.enqueue(name, DEFLATED_METHOD, 0, failure ? Promise.reject(failure) : Promise.resolve(finished()));
    if (failure) {
      await this.written;
      this.check();
    }
  }

  /** A directory entry; `name` ends with "/". */
  addFolder(name: string): void {
    this.check();
    this.enqueue(name, STORED_METHOD, MS_DOS_DIRECTORY, Promise.resolve({ crc: 0, size: 0, compressedSize: 0, data: new Uint8Array(0) }));
  }

  async finish(type: string): Promise<Blob> {
    await Promise.all(this.running);
    await this.written;
    this.check();
    const directoryStart = this.out.bytes;
    for (const entry of this.entries) this.out.push(this.centralHeader(entry));
    const directorySize = this.out.bytes - directoryStart;
    const count = this.entries.length;
    if (count >= 0xffff || directoryStart >= U32_MAX || directorySize >= U32_MAX) {
      const recordAt = this.out.bytes;
      const record = header(56);
      record.data.setUint32(0, 0x06064b50, true);
      setU64(record.data, 4, 44);
      record.data.setUint16(12, 45, true);
      record.data.setUint16(14, 45, true);
      setU64(record.data, 24, count);
      setU64(record.data, 32, count);
      setU64(record.data, 40, directorySize);
      setU64(record.data, 48, directoryStart);
      this.out.push(record.bytes);
      const locator = header(20);
      locator.data.setUint32(0, 0x07064b50, true);
      setU64(locator.data, 8, recordAt);
      locator.data.setUint32(16, 1, true);
      this.out.push(locator.bytes);
    }
    const end = header(22);
    end.data.setUint32(0, 0x06054b50, true);
    end.data.setUint16(8, Math.min(count, 0xffff), true);
    end.data.setUint16(10, Math.min(count, 0xffff), true);
    end.data.setUint32(12, Math.min(directorySize, U32_MAX), true);
    end.data.setUint32(16, Math.min(directoryStart, U32_MAX), true);
    this.out.push(end.bytes);
    return this.out.blob(type);
  }
}

const STORED_METHOD = 0;

const LOCAL_HEADER = 0x04034b50;
const CENTRAL_HEADER = 0x02014b50;
const END_OF_DIRECTORY = 0x06054b50;
const ZIP64_END_OF_DIRECTORY = 0x06064b50;
const ZIP64_LOCATOR = 0x07064b50;
const ZIP64_EXTRA = 0x0001;
const UTF8_NAMES = 0x800;
const ENCRYPTED = 0x1;
const STORED = 0;
const DEFLATED = 8;
// The end record and the longest comment it may carry.
const TAIL_BYTES = 22 + 0xffff;

/** A zip archive the reader could not make sense of; the text is for the user. */
export class ZipError extends Error {}

export const NOT_A_ZIP = "这个文件不是 zip 压缩包，或者已经损坏";

interface CentralEntry {
  name: string;
  nameLength: number;
  method: number;
  flags: number;
  crc: number;
  compressedSize: number;
  size: number;
  offset: number;
  /** Where the next entry (or the directory) starts: this entry's data must end by then. */
  limit: number;
}

async function bytesAt(file: Blob, start: number, end: number): Promise<Uint8Array> {
  if (start < 0 || end > file.size || start > end) throw new ZipError(NOT_A_ZIP);
  return new Uint8Array(await file.slice(start, end).arrayBuffer());
}

function view(bytes: Uint8Array): DataView {
  return new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
}

// A 64-bit little-endian field; archives beyond 2^53 bytes do not exist in a page.
function u64(data: DataView, at: number): number {
  return data.getUint32(at, true) + data.getUint32(at + 4, true) * 0x100000000;
}

const utf8 = new TextDecoder();
const latin1 = new TextDecoder("latin1");

export const damagedEntryText = (name: string): string => `备份文件里的 ${name} 已损坏`;
export const duplicateEntryText = (name: string): string => `备份文件里有两个 ${name}，无法确定该用哪一个`;

// Compressed data read from the file at a time while inflating.
const READ_SLICE = 4 << 20;

/**
 * A zip archive read from a file as needed: the central directory first,
 * then each entry's bytes when asked for, so the archive itself never has
 * to be in memory at once. Zip64 archives are read too. Every entry's
 * length and CRC-32 are checked as it is read; entries whose data would
 * overlap, two entries of one name and sizes the data cannot have are
 * refused before anything is inflated.
 */
export class ZipReader {
  private constructor(
    private readonly file: Blob,
    private readonly entries: Map<string, CentralEntry>,
  ) {}

  /** Reads the archive's directory; throws a ZipError when the file is not a zip archive or its entries cannot all be sound. */
  static async open(file: Blob): Promise<ZipReader> {
    const tailStart = Math.max(0, file.size - TAIL_BYTES);
    const tail = await bytesAt(file, tailStart, file.size);
    const tailData = view(tail);
    let end = -1;
    for (let at = tail.length - 22; at >= 0; at--) {
      if (tailData.getUint32(at, true) === END_OF_DIRECTORY) {
        end = at;
        break;
      }
    }
    if (end < 0) throw new ZipError(NOT_A_ZIP);
    let count = tailData.getUint16(end + 10, true);
    let directorySize = tailData.getUint32(end + 12, true);
    let directoryStart = tailData.getUint32(end + 16, true);
    if (count === 0xffff || directorySize === 0xffffffff || directoryStart === 0xffffffff) {
      const locatorAt = tailStart + end - 20;
      const locator = view(await bytesAt(file, locatorAt, locatorAt + 20));
      if (locator.getUint32(0, true) === ZIP64_LOCATOR) {
        const recordAt = u64(locator, 8);
        const record = view(await bytesAt(file, recordAt, recordAt + 56));
        if (record.getUint32(0, true) !== ZIP64_END_OF_DIRECTORY) throw new ZipError(NOT_A_ZIP);
        count = u64(record, 32);
        directorySize = u64(record, 40);
        directoryStart = u64(record, 48);
      }
    }
    const directory = await bytesAt(file, directoryStart, directoryStart + directorySize);
    const data = view(directory);
    const entries = new Map<string, CentralEntry>();
    let at = 0;
    for (let index = 0; index < count; index++) {
      if (at + 46 > directory.length || data.getUint32(at, true) !== CENTRAL_HEADER) throw new ZipError(NOT_A_ZIP);
      const flags = data.getUint16(at + 8, true);
      const nameLength = data.getUint16(at + 28, true);
      const extraLength = data.getUint16(at + 30, true);
      const commentLength = data.getUint16(at + 32, true);
      const next = at + 46 + nameLength + extraLength + commentLength;
      if (next > directory.length) throw new ZipError(NOT_A_ZIP);
      const nameBytes = directory.subarray(at + 46, at + 46 + nameLength);
      const name = (flags & UTF8_NAMES ? utf8 : latin1).decode(nameBytes);
      const entry: CentralEntry = {
        name,
        nameLength,
        method: data.getUint16(at + 10, true),
        flags,
        crc: data.getUint32(at + 16, true),
        compressedSize: data.getUint32(at + 20, true),
        size: data.getUint32(at + 24, true),
        offset: data.getUint32(at + 42, true),
        limit: directoryStart,
      };
      readZip64Extra(data, at + 46 + nameLength, extraLength, entry);
      // Readers differ on which of two entries of one name counts: neither does.
      if (entries.has(name)) throw new ZipError(duplicateEntryText(name));
      entries.set(name, entry);
      at = next;
    }
    checkLayout([...entries.values()], directoryStart);
    return new ZipReader(file, entries);
  }

  /** Whether a file (not a directory) of that exact name is in the archive. */
  hasFile(name: string): boolean {
    return !name.endsWith("/") && this.entries.has(name);
  }

  /** The declared size of the named file, or null when there is none. */
  sizeOf(name: string): number | null {
    return this.hasFile(name) ? this.entries.get(name)!.size : null;
  }

  /** The named file's bytes, checked, or null when the archive has no such file. */
  async read(name: string): Promise<Uint8Array | null> {
    const entry = this.hasFile(name) ? this.entries.get(name) : undefined;
    if (!entry) return null;
    const out = new Uint8Array(entry.size);
    let filled = 0;
    for await (const chunk of this.chunks(entry)) {
      out.set(chunk, filled);
      filled += chunk.length;
    }
    return out;
  }

  /**
   * The named file's bytes piece by piece as they are inflated, or null when
   * the archive has no such file. Length and CRC-32 are checked at the end: a
   * caller keeps nothing for good until the pieces have all come.
   */
  pieces(name: string): AsyncGenerator<Uint8Array> | null {
    const entry = this.hasFile(name) ? this.entries.get(name) : undefined;
    return entry ? this.chunks(entry) : null;
  }

  /**
   * The named file as a Blob of the given type, inflated a slice at a time
   * into Blob parts so the page's heap holds little of it at once; null when
   * the archive has no such file. Resolves only once length and CRC-32 match.
   */
  async readBlob(name: string, type: string): Promise<Blob | null> {
    const entry = this.hasFile(name) ? this.entries.get(name) : undefined;
    if (!entry) return null;
    const parts: Blob[] = [];
    let pending: Uint8Array[] = [];
    let pendingBytes = 0;
    const fold = () => {
      if (pending.length === 0) return;
      parts.push(new Blob(pending as BlobPart[]));
      pending = [];
      pendingBytes = 0;
    };
    for await (const chunk of this.chunks(entry)) {
      pending.push(chunk);
      pendingBytes += chunk.length;
      if (pendingBytes >= READ_SLICE) fold();
    }
    fold();
    return new Blob(parts, { type });
  }

  /**
   * The entry's bytes in pieces. Throws (naming the entry) as soon as the data
   * runs past its declared size, and after the last piece when the length or
   * CRC-32 is not the declared one: a caller keeps nothing until it ends.
   */
  private async *chunks(entry: CentralEntry): AsyncGenerator<Uint8Array> {
    const { name } = entry;
    const damaged = () => new ZipError(damagedEntryText(name));
    if (entry.flags & ENCRYPTED) throw new ZipError(`备份文件里的 ${name} 加了密码，无法读取`);
    if (entry.method !== STORED && entry.method !== DEFLATED) {
      throw new ZipError(`备份文件里的 ${name} 用了不支持的压缩方式（${entry.method}）`);
    }
    const header = view(await bytesAt(this.file, entry.offset, entry.offset + 30).catch(() => Promise.reject(damaged())));
    if (header.getUint32(0, true) !== LOCAL_HEADER) throw damaged();
    const start = entry.offset + 30 + header.getUint16(26, true) + header.getUint16(28, true);
    // The data must end before the next entry begins: no two entries share bytes.
    if (start + entry.compressedSize > entry.limit) throw damaged();
    let produced = 0;
    let crc = 0;
    const take = (chunk: Uint8Array) => {
      produced += chunk.length;
      if (produced > entry.size) throw damaged();
      crc = crc32(chunk, crc);
    };
    const stop = start + entry.compressedSize;
    if (entry.method === STORED) {
      for (let at = start; at < stop; at += READ_SLICE) {
        const chunk = await bytesAt(this.file, at, Math.min(stop, at + READ_SLICE)).catch(() => Promise.reject(damaged()));
        take(chunk);
        yield chunk;
      }
    } else {
      const out: Uint8Array[] = [];
      let ended = false;
      const inflater = new Inflate((chunk, final) => {
        out.push(chunk);
        if (final) ended = true;
      });
      for (let at = start; at < stop; at += READ_SLICE) {
        const slice = await bytesAt(this.file, at, Math.min(stop, at + READ_SLICE)).catch(() => Promise.reject(damaged()));
        try {
          inflater.push(slice, at + READ_SLICE >= stop);
        } catch {
          throw damaged();
        }
        for (const chunk of out.splice(0)) {
          take(chunk);
          yield chunk;
        }
      }
      // No data at all is an empty entry; anything else must reach its final block.
      if (!ended && stop > start) throw damaged();
    }
    if (produced !== entry.size || crc !== entry.crc) throw damaged();
  }
}

/**
 * Refuses a directory whose entries cannot be sound: data that overlaps the
 * next entry or the directory, a stored entry whose sizes differ, and a
 * deflated size beyond what DEFLATE can expand to (about 1032 times).
 */
function checkLayout(entries: CentralEntry[], directoryStart: number): void {
  const byOffset = [...entries].sort((a, b) => a.offset - b.offset);
  for (let index = 0; index < byOffset.length; index++) {
    const entry = byOffset[index];
    entry.limit = index + 1 < byOffset.length ? byOffset[index + 1].offset : directoryStart;
    const damaged = entry.offset + 30 + entry.nameLength + entry.compressedSize > entry.limit;
    const sizeLie =
      entry.method === STORED
        ? entry.size !== entry.compressedSize
        : entry.method === DEFLATED && entry.size > entry.compressedSize * 1032 + 1024;
    if (damaged || sizeLie) throw new ZipError(damagedEntryText(entry.name));
  }
}

// Sizes and offset that did not fit 32 bits are in the zip64 extra field, in this order.
function readZip64Extra(data: DataView, start: number, length: number, entry: CentralEntry): void {
  if (entry.size !== 0xffffffff && entry.compressedSize !== 0xffffffff && entry.offset !== 0xffffffff) return;
  for (let at = start; at + 4 <= start + length; ) {
    const id = data.getUint16(at, true);
    const size = data.getUint16(at + 2, true);
    if (id === ZIP64_EXTRA) {
      let field = at + 4;
      const take = () => {
        if (field + 8 > at + 4 + size) throw new ZipError(NOT_A_ZIP);
        const value = u64(data, field);
        field += 8;
        return value;
      };
      if (entry.size === 0xffffffff) entry.size = take();
      if (entry.compressedSize === 0xffffffff) entry.compressedSize = take();
      if (entry.offset === 0xffffffff) entry.offset = take();
      return;
    }
    at += 4 + size;
  }
}
