// Moving a page within the book's list, as the page manager's drag and keys ask.

/** The list with the item at `from` taken out and put back at `to`. */
export function movedList<T>(list: readonly T[], from: number, to: number): T[] {
  const out = list.slice();
  if (from < 0 || from >= out.length) return out;
  const target = Math.max(0, Math.min(out.length - 1, to));
  const [item] = out.splice(from, 1);
  out.splice(target, 0, item);
  return out;
}

/**
 * Where a dragged item lands: the number of other items whose centre lies left
 * of the pointer. `centres` are the items' centres in list order, the dragged
 * one included (it is skipped).
 */
export function dropIndex(centres: readonly number[], from: number, x: number): number {
  let index = 0;
  centres.forEach((centre, i) => {
    if (i !== from && centre < x) index++;
  });
  return index;
}

/** Pixels a mouse or pen must travel before a press becomes a drag. */
export const DRAG_START_DISTANCE = 6;
/** A touch must rest this long before it drags a page instead of scrolling the strip. */
export const TOUCH_DRAG_DELAY = 400;
