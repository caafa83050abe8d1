import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { PageInk, Stroke } from "../store";

type Store = typeof import("../store");
type Edits = typeof import("./edits");
let store: Store;
let edits: Edits;

beforeEach(async () => {
  globalThis.indexedDB = new IDBFactory();
  vi.resetModules();
  store = await import("../store");
  edits = await import("./edits");
});

function stroke(id: string, pageId: string, createdAt = 1000): Stroke {
  return { id, pageId, tool: "pen", color: "#1F3A5F", width: 2.5, points: [{ x: 0.1, y: 0.1, p: 0.5 }], createdAt };
}

const ids = (list: readonly Stroke[]) => list.map((s) => s.id);

/** The page-ink merge rule of sync: a stroke survives only a deletion earlier than its creation. */
function mergePageInk(local: PageInk, remote: PageInk): PageInk {
  const byId = new Map<string, Stroke>();
  for (const s of local.strokes) byId.set(s.id, s);
  for (const s of remote.strokes) byId.set(s.id, s);
  const deleted: Record<string, number> = {};
  for (const id of new Set([...Object.keys(local.deleted), ...Object.keys(remote.deleted)])) {
    deleted[id] = Math.max(local.deleted[id] ?? 0, remote.deleted[id] ?? 0);
  }
  const kept = [...byId.values()].filter((s) => !(s.id in deleted) || deleted[s.id] < s.createdAt);
  return { strokes: kept.sort((a, b) => a.createdAt - b.createdAt), deleted };
}

describe("ink edits", () => {
  it("adds in memory at once and then in the database", async () => {
    const ink = new edits.InkEdits();
    ink.setPageStrokes("p1", []);
    const a = stroke("a", "p1");
    ink.applyInkCommit("p1", [a], []);
    expect(ids(ink.strokesOf("p1"))).toEqual(["a"]);
    expect(ink.canUndo).toBe(true);
    expect(ink.canRedo).toBe(false);
    await ink.settled();
    expect(ids(await store.listStrokes("p1"))).toEqual(["a"]);
  });

  it("keeps the window open until the ink it shows is stored", async () => {
    const host = await import("../host");
    const ink = new edits.InkEdits();
    ink.setPageStrokes("p1", []);
    ink.applyInkCommit("p1", [stroke("a", "p1"), stroke("b", "p1")], []);
    ink.applyInkCommit("p1", [], ["b"]);
    await host.settlePendingWork();
    const db = await store.openLibraryDb();
    expect((await db.getAll("strokes")).map((s) => s.id)).toEqual(["a"]);
  });

  it("erases two strokes in one entry and one undo brings both back at the end", async () => {
    const [a, b, c] = [stroke("a", "p1", 1), stroke("b", "p1", 2), stroke("c", "p1", 3)];
    await store.putStrokes([a, b, c]);
    const ink = new edits.InkEdits();
    ink.setPageStrokes("p1", await store.listStrokes("p1"));
    ink.applyInkCommit("p1", [], ["a", "b"]);
    expect(ids(ink.strokesOf("p1"))).toEqual(["c"]);
    await ink.settled();
    expect(ids(await store.listStrokes("p1"))).toEqual(["c"]);
    expect((await store.listTombstones("stroke")).map((t) => t.targetId).sort()).toEqual(["a", "b"]);

    expect(ink.undoInk()).toBe(true);
    expect(ids(ink.strokesOf("p1"))).toEqual(["c", "a", "b"]);
    expect(ink.canUndo).toBe(false);
    expect(ink.canRedo).toBe(true);
    await ink.settled();
    expect(ids(await store.listStrokes("p1")).sort()).toEqual(["a", "b", "c"]);

    expect(ink.redoInk()).toBe(true);
    expect(ids(ink.strokesOf("p1"))).toEqual(["c"]);
    await ink.settled();
    expect(ids(await store.listStrokes("p1"))).toEqual(["c"]);
  });

  it("undoes on a page other than the one drawn last, through one history", async () => {
    const ink = new edits.InkEdits();
    ink.setPageStrokes("p3", []);
    ink.setPageStrokes("p5", []);
    ink.applyInkCommit("p3", [stroke("on3", "p3")], []);
    ink.undoInk();
    expect(ink.strokesOf("p3")).toEqual([]);
    expect(ink.strokesOf("p5")).toEqual([]);
    await ink.settled();
    expect(await store.listStrokes("p3")).toEqual([]);
    expect((await store.listTombstones("stroke")).map((t) => t.id)).toEqual(["tomb_s_p3_on3"]);
  });

  it("empties redo on a new commit", () => {
    const ink = new edits.InkEdits();
    ink.applyInkCommit("p1", [stroke("a", "p1")], []);
    ink.applyInkCommit("p1", [stroke("b", "p1")], []);
    ink.undoInk();
    expect(ink.canRedo).toBe(true);
    ink.applyInkCommit("p1", [stroke("c", "p1")], []);
    expect(ink.canRedo).toBe(false);
    expect(ink.redoInk()).toBe(false);
    expect(ids(ink.strokesOf("p1"))).toEqual(["a", "c"]);
  });

  it("does nothing when there is nothing to undo or redo, and records no entry for an empty commit", () => {
    const ink = new edits.InkEdits();
    expect(ink.undoInk()).toBe(false);
    expect(ink.redoInk()).toBe(false);
    ink.applyInkCommit("p1", [], []);
    expect(ink.canUndo).toBe(false);
  });

  it("gives a new list on every change and tells its subscribers", () => {
    const ink = new edits.InkEdits();
    const seen = vi.fn();
    ink.subscribe(seen);
    const before = ink.strokesOf("p1");
    const version = ink.version;
    ink.applyInkCommit("p1", [stroke("a", "p1")], []);
    expect(ink.strokesOf("p1")).not.toBe(before);
    expect(ink.version).toBeGreaterThan(version);
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it("keeps a failed write first in the queue and tries it again before the later ones", async () => {
    const calls: string[] = [];
    const failing = {
      putStrokes: vi.fn(async (list: Stroke[]) => {
        calls.push("put " + ids(list).join(","));
        if (calls.length === 1) throw new Error("quota");
      }),
      deleteStrokes: vi.fn(async (list: string[]) => {
        calls.push("delete " + list.join(","));
      }),
    };
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const ink = new edits.InkEdits({ store: failing, retryMs: 5 });
    ink.applyInkCommit("p1", [stroke("a", "p1")], []);
    await ink.settled();
    expect(ink.saveFailing).toBe(true);
    ink.applyInkCommit("p1", [], ["a"]);
    ink.undoInk();
    await ink.settled();
    expect(calls).toEqual(["put a", "put a", "delete a", "put a"]);
    expect(ids(ink.strokesOf("p1"))).toEqual(["a"]);
    expect(ink.saveFailing).toBe(false);
    expect(error).toHaveBeenCalledTimes(1);
  });
});

describe("a forgotten page's writes", () => {
  it("are withdrawn, and stored in their order when given back, also those the queue has passed over", async () => {
    const ink = new edits.InkEdits();
    ink.setPageStrokes("p1", []);
    ink.applyInkCommit("p1", [stroke("a", "p1")], []);
    ink.applyInkCommit("p1", [], ["a"]);
    ink.applyInkCommit("p1", [stroke("b", "p1", 2000)], []);
    const pending = ink.forgetPage("p1");
    expect(pending.map((w) => [w.puts.map((s) => s.id), w.erases])).toEqual([
      [["a"], []],
      [[], ["a"]],
      [["b"], []],
    ]);
    await ink.settled();
    expect(ink.pendingWritesOf("p1")).toEqual([]);
    expect(ids(await store.listStrokes("p1"))).not.toContain("b");

    ink.resumeWrites(pending);
    await ink.settled();
    expect(ids(await store.listStrokes("p1"))).toEqual(["b"]);
    expect((await store.listTombstones("stroke")).map((t) => t.targetId)).toEqual(["a"]);
  });
});

describe("closing the window while a failed write waits to be tried again", () => {
  it("tries it again at once and waits for it", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const host = await import("../host");
    let away = true;
    const comesBack = {
      putStrokes: async (list: Stroke[]) => {
        if (away) throw new DOMException("storage went away", "UnknownError");
        return store.putStrokes(list);
      },
      deleteStrokes: store.deleteStrokes,
    };
    // The next try would come long after the host has closed the window.
    const ink = new edits.InkEdits({ store: comesBack, retryMs: 60_000 });
    ink.applyInkCommit("p1", [stroke("a", "p1")], []);
    await ink.settled();
    expect(ink.saveFailing).toBe(true);
    away = false;
    await host.settlePendingWork();
    expect(ids(await store.listStrokes("p1"))).toEqual(["a"]);
    expect(ink.saveFailing).toBe(false);
  });
});

describe("ink held while the library is rewritten", () => {
  it("is stored once the hold ends, or at once when the window closes first", async () => {
    const { holdInkWrites } = await import("./writeQueue");
    const host = await import("../host");
    const ink = new edits.InkEdits();
    const release = (await holdInkWrites())!;
    ink.applyInkCommit("p1", [stroke("a", "p1")], []);
    await ink.settled();
    expect(await store.listStrokes("p1")).toEqual([]);
    await host.settlePendingWork();
    expect(ids(await store.listStrokes("p1"))).toEqual(["a"]);
    ink.applyInkCommit("p1", [stroke("b", "p1", 2000)], []);
    release();
    await ink.settled();
    expect(ids(await store.listStrokes("p1"))).toEqual(["a", "b"]);
  });
});

describe("the database connection closed under the page", () => {
  async function closeConnection() {
    const { forceCloseDatabase } = await import("fake-indexeddb");
    const { unwrap } = await import("idb");
    forceCloseDatabase(unwrap(await store.openLibraryDb()) as never);
  }

  it("reopens it and stores the ink drawn afterwards", async () => {
    const ink = new edits.InkEdits();
    ink.applyInkCommit("p1", [stroke("a", "p1")], []);
    await ink.settled();
    await closeConnection();
    ink.applyInkCommit("p1", [stroke("b", "p1", 2000)], []);
    ink.applyInkCommit("p1", [], ["a"]);
    await ink.settled();
    expect(ink.saveFailing).toBe(false);
    expect(ids(await store.listStrokes("p1"))).toEqual(["b"]);
    expect((await store.listTombstones("stroke")).map((t) => t.targetId)).toEqual(["a"]);
  });

  it("keeps the strokes in memory while it cannot reopen, says so, and stores them once it can", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const ink = new edits.InkEdits({ retryMs: 10 });
    const seen: boolean[] = [];
    ink.subscribe(() => seen.push(ink.saveFailing));
    await store.listStrokes("p1");
    await closeConnection();
    const open = vi.spyOn(indexedDB, "open").mockImplementation(() => {
      throw new DOMException("storage went away", "UnknownError");
    });
    ink.applyInkCommit("p1", [stroke("a", "p1")], []);
    ink.applyInkCommit("p1", [stroke("b", "p1", 2000)], []);
    await ink.settled();
    expect(ink.saveFailing).toBe(true);
    expect(ids(ink.strokesOf("p1"))).toEqual(["a", "b"]);
    // Tried again, a little later, and still failing.
    const tries = open.mock.calls.length;
    await vi.waitFor(() => expect(open.mock.calls.length).toBeGreaterThan(tries));
    expect(ink.saveFailing).toBe(true);

    open.mockRestore();
    await vi.waitFor(() => expect(ink.saveFailing).toBe(false), { timeout: 2000 });
    expect(ids(await store.listStrokes("p1"))).toEqual(["a", "b"]);
    expect(seen).toContain(true);
  });
});

describe("restored strokes survive the sync merge", () => {
  // Each case leaves stroke "s" deleted (with its tombstone) and returns the restoring step.
  const cases: [string, (ink: InstanceType<Edits["InkEdits"]>, first: Stroke) => Promise<() => void>][] = [
    [
      "undo of an erase",
      async (ink, first) => {
        await store.putStrokes([first]);
        ink.setPageStrokes("p1", await store.listStrokes("p1"));
        ink.applyInkCommit("p1", [], ["s"]);
        return () => ink.undoInk();
      },
    ],
    [
      "redo of an add",
      async (ink, first) => {
        ink.setPageStrokes("p1", []);
        ink.applyInkCommit("p1", [first], []);
        ink.undoInk();
        return () => ink.redoInk();
      },
    ],
  ];

  it.each(cases)("%s", async (_name, setUp) => {
    const first = stroke("s", "p1", Date.now() - 60_000);
    const ink = new edits.InkEdits();
    const restore = await setUp(ink, first);
    await ink.settled();
    const deletedAt = (await store.readPageInk("p1")).deleted.s;
    expect(deletedAt).toBeGreaterThan(first.createdAt);

    // At once, within the millisecond of the deletion as like as not: the restore still comes out later.
    restore();
    await ink.settled();
    const [shown] = ink.strokesOf("p1");
    expect(shown.id).toBe("s");
    expect(shown.createdAt).toBeGreaterThan(deletedAt);

    // The tombstone stays; the tablet recorded the same deletion when it last synced.
    const local = await store.readPageInk("p1");
    expect(local.deleted.s).toBe(deletedAt);
    expect(local.strokes.map((s) => [s.id, s.createdAt])).toEqual([["s", shown.createdAt]]);
    const tablet: PageInk = { strokes: [], deleted: { s: deletedAt } };
    expect(ids(mergePageInk(local, tablet).strokes)).toEqual(["s"]);
    expect(ids(mergePageInk(tablet, local).strokes)).toEqual(["s"]);

    // With its first creation time the same stroke would have been dropped.
    const stale = { ...local, strokes: local.strokes.map((s) => ({ ...s, createdAt: first.createdAt })) };
    expect(mergePageInk(stale, tablet).strokes).toEqual([]);
  });

  // Restored in the same turn as the deletion: the tombstone is stored after the
  // restore was made, so its time is at or after the restore's own clock reading.
  it.each(cases)("%s before the deletion is stored", async (_name, setUp) => {
    const first = stroke("s", "p1", Date.now() - 60_000);
    const ink = new edits.InkEdits();
    const restore = await setUp(ink, first);
    restore();
    await ink.settled();

    const local = await store.readPageInk("p1");
    const deletedAt = local.deleted.s;
    expect(deletedAt).toBeGreaterThan(first.createdAt);
    const [stored] = local.strokes;
    expect(stored.id).toBe("s");
    expect(stored.createdAt).toBeGreaterThan(deletedAt);
    // What the page shows is what was stored.
    expect(ink.strokesOf("p1")).toEqual([stored]);
    const tablet: PageInk = { strokes: [], deleted: { s: deletedAt } };
    expect(ids(mergePageInk(local, tablet).strokes)).toEqual(["s"]);
  });
});

describe("forgetting a deleted page", () => {
  function recordingStore() {
    const puts: string[] = [];
    const deletes: string[] = [];
    const store = {
      putStrokes: async (strokes: Stroke[]) => void puts.push(...ids(strokes)),
      deleteStrokes: async (list: string[]) => void deletes.push(...list),
    };
    return { puts, deletes, store };
  }

  it("drops its entries and its queued writes, in the database too", async () => {
    let release: () => void = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    // Every write waits for the gate, so all of them are still queued at the deletion.
    const held = {
      putStrokes: async (list: Stroke[]) => {
        await gate;
        await store.putStrokes(list);
      },
      deleteStrokes: async (list: string[]) => {
        await gate;
        await store.deleteStrokes(list);
      },
    };
    const ink = new edits.InkEdits({ store: held });
    ink.setPageStrokes("p1", []);
    ink.setPageStrokes("p2", []);
    ink.applyInkCommit("p1", [stroke("a", "p1")], []);
    ink.applyInkCommit("p2", [stroke("b", "p2")], []);
    ink.applyInkCommit("p2", [], ["b"]);
    ink.undoInk();
    expect(ink.canRedo).toBe(true);

    ink.forgetPage("p2");
    await store.deletePage("p2");
    expect(ink.hasPage("p2")).toBe(false);
    expect(ink.canRedo).toBe(false);
    expect(ink.canUndo).toBe(true);

    // Only p2's add stays below p1's; with it gone there is nothing left to undo.
    expect(ink.undoInk()).toBe(true);
    expect(ink.strokesOf("p1")).toEqual([]);
    expect(ink.canUndo).toBe(false);
    expect(ink.undoInk()).toBe(false);
    expect(ink.redoInk()).toBe(true);
    expect(ink.canRedo).toBe(false);

    release();
    await ink.settled();
    expect(await store.listStrokes("p2")).toEqual([]);
    expect(ids(await store.listStrokes("p1"))).toEqual(["a"]);
    expect((await store.listTombstones("stroke")).map((t) => t.ownerId)).toEqual(["p1"]);
  });

  it("ignores a stroke load or a commit for it that arrives afterwards", async () => {
    const { puts, deletes, store: recording } = recordingStore();
    const ink = new edits.InkEdits({ store: recording });
    ink.applyInkCommit("p1", [stroke("a", "p1")], []);
    ink.undoInk();
    ink.forgetPage("p2");
    ink.setPageStrokes("p2", [stroke("late", "p2")]);
    ink.applyInkCommit("p2", [stroke("b", "p2")], []);
    ink.applyInkCommit("p2", [], ["late"]);
    expect(ink.hasPage("p2")).toBe(false);
    expect(ink.canUndo).toBe(false);
    // The redo of the page still open is kept.
    expect(ink.redoInk()).toBe(true);
    await ink.settled();
    expect(puts).toEqual(["a", "a"]);
    expect(deletes).toEqual(["a"]);
  });

  it("skips its entries on undo and redo and writes no strokes for it", async () => {
    const { puts, store: recording } = recordingStore();
    const ink = new edits.InkEdits({ store: recording });
    ink.setPageStrokes("p1", []);
    ink.setPageStrokes("p2", []);
    ink.applyInkCommit("p1", [stroke("s1", "p1")], []);
    ink.applyInkCommit("p2", [stroke("s2", "p2")], []);
    ink.applyInkCommit("p2", [], ["s2"]);
    ink.forgetPage("p2");

    // The erase and the add on p2 are gone; the undo lands on p1's stroke.
    ink.undoInk();
    expect(ink.strokesOf("p1")).toEqual([]);
    expect(ink.canUndo).toBe(false);

    ink.redoInk();
    expect(ids(ink.strokesOf("p1"))).toEqual(["s1"]);
    expect(ink.canRedo).toBe(false);

    await ink.settled();
    expect(puts).toEqual(["s1", "s1"]);
  });

  it("drops a queued write whose page is deleted before it runs", async () => {
    const { puts, store: recording } = recordingStore();
    let release: () => void = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    const slow = {
      putStrokes: async (strokes: Stroke[]) => {
        await gate;
        await recording.putStrokes(strokes);
      },
      deleteStrokes: recording.deleteStrokes,
    };
    const ink = new edits.InkEdits({ store: slow });
    ink.applyInkCommit("p1", [stroke("s1", "p1")], []);
    ink.applyInkCommit("p2", [stroke("s2", "p2")], []);
    ink.forgetPage("p2");
    release();
    await ink.settled();
    expect(puts).toEqual(["s1"]);
  });

  it("undoes and redoes across pages as before while no page is forgotten", async () => {
    const { puts, deletes, store: recording } = recordingStore();
    const ink = new edits.InkEdits({ store: recording });
    ink.applyInkCommit("p1", [stroke("s1", "p1")], []);
    ink.applyInkCommit("p3", [stroke("s3", "p3")], []);
    ink.undoInk();
    expect(ink.strokesOf("p3")).toEqual([]);
    expect(ids(ink.strokesOf("p1"))).toEqual(["s1"]);
    ink.redoInk();
    expect(ids(ink.strokesOf("p3"))).toEqual(["s3"]);
    await ink.settled();
    expect(puts).toEqual(["s1", "s3", "s3"]);
    expect(deletes).toEqual(["s3"]);
  });
});

describe("ink edits of a selection", () => {
  // What the other device would keep of this page after a sync with nothing of its own.
  async function survivors(pageId: string): Promise<string[]> {
    return ids(mergePageInk(await store.readPageInk(pageId), { strokes: [], deleted: {} }).strokes).sort();
  }

  it("a changed stroke is one step, stored with its old self erased in the same write; undo and redo swap them back", async () => {
    const ink = new edits.InkEdits();
    const a = stroke("a", "p1");
    ink.setPageStrokes("p1", [a]);
    await store.putStrokes([a]);
    const moved = { ...a, id: "a2", points: [{ x: 0.3, y: 0.3, p: 0.5 }], createdAt: 2000 };
    ink.applyInkCommit("p1", [moved], ["a"]);
    await ink.settled();
    expect(await survivors("p1")).toEqual(["a2"]);
    ink.undoInk();
    expect(ids(ink.strokesOf("p1"))).toEqual(["a"]);
    await ink.settled();
    expect(await survivors("p1")).toEqual(["a"]);
    expect((await store.listStrokes("p1"))[0]!.points).toEqual(a.points);
    ink.redoInk();
    await ink.settled();
    expect(await survivors("p1")).toEqual(["a2"]);
    expect(ink.canRedo).toBe(false);
  });

  it("without a replacing store, the new copy is stored before the old is erased, so a failure leaves both", async () => {
    const order: string[] = [];
    const failing = {
      putStrokes: async (list: Stroke[]) => void order.push(`put ${ids(list)}`),
      deleteStrokes: async (list: string[]) => {
        order.push(`delete ${list}`);
        throw new Error("disk full");
      },
    };
    const ink = new edits.InkEdits({ store: failing, retryMs: 60_000 });
    ink.setPageStrokes("p1", [stroke("a", "p1")]);
    vi.spyOn(console, "error").mockImplementation(() => {});
    ink.applyInkCommit("p1", [stroke("a2", "p1")], ["a"]);
    await expect.poll(() => ink.saveFailing).toBe(true);
    expect(order).toEqual(["put a2", "delete a"]);
  });

  it("amending a restyle after an undo and redo keeps the time the redo gave, so sync keeps the strokes", async () => {
    const ink = new edits.InkEdits();
    const a = stroke("a", "p1");
    ink.setPageStrokes("p1", [a]);
    await store.putStrokes([a]);
    ink.applyInkCommit("p1", [{ ...a, id: "a2", color: "#3E5C4B", createdAt: Date.now() }], ["a"], { restyle: "color" });
    ink.undoInk();
    ink.redoInk();
    // The amend is queued behind the redo's write, which may still give the strokes a later time.
    // Not for a part of the step's strokes.
    expect(ink.amendLast("p1", "color", [], (s) => s)).toBe(false);
    expect(ink.amendLast("p1", "color", ["a2"], (s) => ({ ...s, color: "#B5443A" }))).toBe(true);
    await ink.settled();
    expect(await survivors("p1")).toEqual(["a2"]);
    const [kept] = await store.listStrokes("p1");
    expect(kept!.color).toBe("#B5443A");
    // One step: undo goes back to the first colour.
    ink.undoInk();
    await ink.settled();
    expect(await survivors("p1")).toEqual(["a"]);
    expect(ink.amendLast("p1", "color", ["a2"], (s) => s)).toBe(false);
  });
});

describe("a restore whose write fails and is tried again", () => {
  it("still stores the stroke later than its deletion", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    // Merged in from a tablet whose clock runs a minute ahead: its erase is stamped after that time.
    const ahead = stroke("a", "p1", Date.now() + 60_000);
    await store.putStrokes([ahead]);
    let failPuts = 0;
    const flaky = {
      putStrokes: async (list: Stroke[]) => {
        if (failPuts-- > 0) throw new DOMException("storage went away", "UnknownError");
        return store.putStrokes(list);
      },
      deleteStrokes: store.deleteStrokes,
    };
    const ink = new edits.InkEdits({ store: flaky, retryMs: 5 });
    ink.setPageStrokes("p1", [ahead]);
    ink.applyInkCommit("p1", [], ["a"]);
    await ink.settled();
    failPuts = 1;
    ink.undoInk();
    await vi.waitFor(async () => expect(ids(await store.listStrokes("p1"))).toEqual(["a"]));
    const [stored] = await store.listStrokes("p1");
    const { deleted } = await store.readPageInk("p1");
    expect(store.isErased(stored!.createdAt, deleted.a)).toBe(false);
    expect(ink.strokesOf("p1")[0]!.createdAt).toBe(stored!.createdAt);
  });
});
