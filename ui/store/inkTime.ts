// The time rules of ink. Sync keeps a stroke only while its time is later
// than any deletion of its id, and either side's clock may run ahead of the
// other's, so every stamp is taken relative to what it follows, never from
// the clock alone.

/** A stroke is erased when a deletion of its id is as late as its time or later. */
export function isErased(createdAt: number, erasedAt: number | undefined): boolean {
  return erasedAt !== undefined && erasedAt >= createdAt;
}

/** The time an erase of a stroke is stamped with: now, but always after the stroke's own time. */
export function erasedStamp(createdAt: number, now: number): number {
  return Math.max(now, createdAt + 1);
}

/** The time a stroke brought back (undo, redo, a restored backup) gets: now, but always after its deletion. */
export function restoredStamp(erasedAt: number | undefined, now: number): number {
  return erasedAt === undefined ? now : Math.max(now, erasedAt + 1);
}

/** Of two versions of one stroke, the later one is the one kept (it is an undo or a restore). */
export function laterVersion<T extends { createdAt: number }>(a: T, b: T): T {
  return a.createdAt > b.createdAt ? a : b;
}
