// Whether fflate's compression workers run here, and how many to run at once.
import { AsyncDeflate } from "fflate";

let workerCheck: Promise<boolean> | null = null;

/**
 * Whether compression workers start and answer here. A web view that refuses
 * them would otherwise leave a job waiting forever; then callers compress on
 * the page's thread instead.
 */
export function compressionWorkersUsable(): Promise<boolean> {
  workerCheck ??= new Promise<boolean>((resolve) => {
    const timer = setTimeout(() => resolve(false), 5000);
    const answer = (ok: boolean) => {
      clearTimeout(timer);
      resolve(ok);
    };
    try {
      const probe = new AsyncDeflate({ level: 1 }, (error, _chunk, final) => {
        if (error) answer(false);
        else if (final) answer(true);
      });
      probe.push(new Uint8Array([1, 2, 3]), true);
    } catch {
      answer(false);
    }
  });
  return workerCheck;
}

/** Workers to keep busy at once: the cores but one, at most four. */
export function compressionConcurrency(): number {
  const cores = typeof navigator !== "undefined" && navigator.hardwareConcurrency ? navigator.hardwareConcurrency : 2;
  return Math.min(4, Math.max(1, cores - 1));
}
