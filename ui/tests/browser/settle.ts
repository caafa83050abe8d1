// Waiting for what the page is animating, instead of a guessed pause.

function nextFrames(): Promise<void> {
  return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
}

/**
 * Resolves once every animation and transition with an end, running now or
 * started by the next frame, has finished (endless ones, such as a spinner,
 * are not waited for).
 */
export async function animationsDone(): Promise<void> {
  await nextFrames();
  const ending = document.getAnimations().filter((a) => Number.isFinite(Number(a.effect?.getComputedTiming().endTime)));
  await Promise.all(ending.map((a) => a.finished.catch(() => {})));
}

/**
 * Resolves once `condition` holds, looked at once a frame. Unlike a poll it
 * never moves a faked clock on, so a test can step the clock itself.
 */
export async function frameUntil(condition: () => boolean, frames = 600): Promise<void> {
  for (let i = 0; i < frames; i++) {
    if (condition()) return;
    await new Promise((done) => requestAnimationFrame(done));
  }
  throw new Error(`not so after ${frames} frames: ${condition}`);
}
