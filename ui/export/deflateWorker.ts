// Writes and compresses PDF content streams off the page's thread: one
// message, one stream, either bytes as they are or a page's ink to trace first.
import { zlibSync } from "fflate";
import { inkContent, unpackInk, type PackedInk, type PageFrame } from "./inkPaths";

type Level = 0 | 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8 | 9;
type Job =
  | { id: number; level: Level; bytes: Uint8Array }
  | { id: number; level: Level; ink: PackedInk; frame: PageFrame; state: string };

const scope = self as unknown as { onmessage: (event: MessageEvent<Job>) => void; postMessage(message: unknown, transfer?: Transferable[]): void };

scope.onmessage = ({ data }) => {
  try {
    const bytes = "ink" in data ? inkContent(unpackInk(data.ink), data.frame, data.state) : data.bytes;
    const packed = zlibSync(bytes, { level: data.level });
    scope.postMessage({ id: data.id, packed }, [packed.buffer]);
  } catch (failure) {
    // The page's thread writes this stream itself.
    scope.postMessage({ id: data.id, error: String(failure) });
  }
};
