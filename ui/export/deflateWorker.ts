// Compresses PDF content streams off the page's thread: one message, one stream.
import { zlibSync } from "fflate";

interface Job {
  id: number;
  bytes: Uint8Array;
  level: 0 | 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8 | 9;
}

const scope = self as unknown as { onmessage: (event: MessageEvent<Job>) => void; postMessage(message: unknown, transfer: Transferable[]): void };

scope.onmessage = ({ data }) => {
  const packed = zlibSync(data.bytes, { level: data.level });
  scope.postMessage({ id: data.id, packed }, [packed.buffer]);
};
