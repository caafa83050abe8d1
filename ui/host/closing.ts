// Work the window waits for when it is closed: database writes that the screen
// already shows as done (ink, the page last read). The host asks the page to
// settle them before it ends the process, and gives up after a few seconds.

const pending = new Set<Promise<unknown>>();

export function keepOpenUntil(work: Promise<unknown>): void {
  pending.add(work);
  const done = () => pending.delete(work);
  work.then(done, done);
}

/** Resolves once all kept work has settled, including work added meanwhile. */
export async function settlePendingWork(): Promise<void> {
  while (pending.size > 0) await Promise.allSettled([...pending]);
}

export const BEFORE_CLOSE_GLOBAL = "__pennarkBeforeClose";

export function installCloseHook(target: object = window): void {
  Object.defineProperty(target, BEFORE_CLOSE_GLOBAL, { value: settlePendingWork, configurable: true, writable: true });
}
