// Palm rejection: once a pen has pressed on a page, touch and mouse no longer
// draw there. One presence is shared by every canvas of an open reader, so a
// palm resting on the other page of a spread, or on a page view mounted
// afresh, does not draw either.

export class PenPresence {
  private seenFlag = false;

  get seen(): boolean {
    return this.seenFlag;
  }

  markSeen(): void {
    this.seenFlag = true;
  }
}
