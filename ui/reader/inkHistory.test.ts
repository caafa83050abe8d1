import { describe, expect, it } from "vitest";
import type { Stroke } from "../store";
import { ReaderInk } from "./inkHistory";

function stroke(id: string, pageId: string): Stroke {
  return { id, pageId, tool: "pen", color: "#1F3A5F", width: 2.5, points: [{ x: 0.1, y: 0.1, p: 0.5 }], createdAt: 1 };
}

function recordingStore() {
  const puts: string[] = [];
  const deletes: string[] = [];
  return {
    puts,
    deletes,
    store: {
      putStrokes: async (strokes: Stroke[]) => void puts.push(...strokes.map((s) => s.id)),
      deleteStrokes: async (ids: string[]) => void deletes.push(...ids),
    },
  };
}

describe("ink history across page deletions", () => {
  it("skips entries of a deleted page and writes no strokes for it", async () => {
    const { puts, store } = recordingStore();
    const ink = new ReaderInk(store);
    const { edits } = ink;
    edits.setPageStrokes("p1", []);
    edits.setPageStrokes("p2", []);
    edits.applyInkCommit("p1", [stroke("s1", "p1")], []);
    edits.applyInkCommit("p2", [stroke("s2", "p2")], []);
    edits.applyInkCommit("p2", [], ["s2"]);
    ink.pageDeleted("p2");

    // The erase and the add on p2 are skipped; the undo lands on p1's stroke.
    ink.undo();
    expect(edits.strokesOf("p1")).toEqual([]);
    expect(edits.canUndo).toBe(false);

    // Redo brings back p1's stroke first and skips p2's entries on the way.
    ink.redo();
    expect(edits.strokesOf("p1").map((s) => s.id)).toEqual(["s1"]);
    ink.redo();
    expect(edits.canRedo).toBe(false);

    await edits.settled();
    expect(puts).toEqual(["s1", "s1"]);
  });

  it("drops a queued write whose page is deleted before it runs", async () => {
    const { puts, store } = recordingStore();
    let release: () => void = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    const slow = {
      putStrokes: async (strokes: Stroke[]) => {
        await gate;
        await store.putStrokes(strokes);
      },
      deleteStrokes: store.deleteStrokes,
    };
    const ink = new ReaderInk(slow);
    ink.edits.applyInkCommit("p1", [stroke("s1", "p1")], []);
    ink.edits.applyInkCommit("p2", [stroke("s2", "p2")], []);
    ink.pageDeleted("p2");
    release();
    await ink.edits.settled();
    expect(puts).toEqual(["s1"]);
  });

  it("undoes and redoes normally while no page is deleted", async () => {
    const { puts, deletes, store } = recordingStore();
    const ink = new ReaderInk(store);
    ink.edits.applyInkCommit("p1", [stroke("s1", "p1")], []);
    ink.edits.applyInkCommit("p3", [stroke("s3", "p3")], []);
    ink.undo();
    expect(ink.edits.strokesOf("p3")).toEqual([]);
    expect(ink.edits.strokesOf("p1").map((s) => s.id)).toEqual(["s1"]);
    ink.redo();
    expect(ink.edits.strokesOf("p3").map((s) => s.id)).toEqual(["s3"]);
    await ink.edits.settled();
    expect(puts).toEqual(["s1", "s3", "s3"]);
    expect(deletes).toEqual(["s3"]);
  });
});
