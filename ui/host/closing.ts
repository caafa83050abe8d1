// Work the window waits for when it is closed: database writes that the screen
// already shows as done (ink, the page last read). The host asks the page to
// settle them before it ends the process, and gives up after a few seconds.

const pending = new Set<Promise<unknown>>();

export function keepOpenUntil(work: Promise<unknown>): void {
  pending.add(work);
  const done = () => pending.delete(work);
  work.then(done, done);
}

const closingStarts = new Set<() => void>();

/**
 * `start` runs when the window is about to close, before the kept work is
 * waited for: a write waiting to be tried again later can try now. Returns
 * the call that withdraws it.
 */
export function whenClosing(start: () => void): () => void {
  closingStarts.add(start);
  return () => closingStarts.delete(start);
}

/** Resolves once all kept work has settled, including work added meanwhile. */
export async function settlePendingWork(): Promise<void> {
  for (const start of [...closingStarts]) {
    try {
      start();
    } catch (failure) {
      console.error(failure);
    }
  }
  while (pending.size > 0) await Promise.allSettled([...pending]);
}

export const BEFORE_CLOSE_GLOBAL = "__pennarkBeforeClose";

export function installCloseHook(target: object = window): void {
  Object.defineProperty(target, BEFORE_CLOSE_GLOBAL, { value: settlePendingWork, configurable: true, writable: true });
}
