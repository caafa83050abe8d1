import { describe, expect, it } from "vitest";
import type { PageInk, Stroke } from "../store";
import { readInkJson } from "./formats";
import { mergeChangesLocal, mergeInk, planInkExchange, planUploadInk, readRemoteInkText, revivedInk, type RemoteInk } from "./inkPlan";
import type { PageAction } from "./plan";

const st = (id: string, createdAt: number, color = "#000"): Stroke => ({
  id,
  pageId: "p",
  tool: "pen",
  color,
  width: 2,
  points: [{ x: 0.1, y: 0.2, p: 0.5 }],
  createdAt,
});
const ink = (strokes: Stroke[], deleted: Record<string, number> = {}): PageInk => ({ strokes, deleted });
const file = (i: PageInk): RemoteInk => ({ kind: "ink", ink: i, size: 1, dropped: 0 });
const times = (i: PageInk) => i.strokes.map((s) => `${s.id}@${s.createdAt}`).sort();

describe("the ink merge", () => {
  // Each case runs both ways round: both devices settle on the same ink.
  it.each<[string, PageInk, PageInk, string[]]>([
    ["a stroke on one side only is kept", ink([st("a", 10)]), ink([]), ["a@10"]],
    ["a stroke erased on one side after it was drawn is gone", ink([st("a", 10)]), ink([], { a: 20 }), []],
    ["an undo (the stroke again, stamped after its erase) stands over the erase", ink([st("a", 30)], { a: 20 }), ink([st("a", 10)], { a: 20 }), ["a@30"]],
    ["an erase stamped before the stroke's time does not remove it", ink([st("a", 30)]), ink([], { a: 20 }), ["a@30"]],
  ])("%s", (_what, one, other, kept) => {
    expect(times(mergeInk(one, other))).toEqual(kept);
    expect(times(mergeInk(other, one))).toEqual(kept);
    expect(mergeInk(one, other).deleted).toEqual(mergeInk(other, one).deleted);
  });
});

describe("whether a merge changes the ink stored here", () => {
  const local = ink([st("a", 10), st("b", 20)], { x: 5 });
  it.each<[string, PageInk, boolean]>([
    ["the same ink", local, false],
    ["a stroke added there", ink([...local.strokes, st("c", 30)], local.deleted), true],
    ["a stroke erased there", ink([st("a", 10)], { ...local.deleted, b: 25 }), true],
    ["a stroke recoloured there (same id and time)", ink([st("a", 10, "#f00"), st("b", 20)], local.deleted), true],
    ["a stroke brought back there with a later time", ink([st("a", 11), st("b", 20)], local.deleted), true],
  ])("%s", (_what, merged, changes) => {
    expect(mergeChangesLocal(merged, local)).toBe(changes);
  });
});

describe("strokes a restored backup brought back", () => {
  it("are stamped after their erase, also when this clock is behind it; ink without any is left alone", () => {
    const restored = ink([st("a", 10), st("b", 10)], { a: 10, c: 3 });
    expect(times(revivedInk(restored, 50)!)).toEqual(["a@50", "b@10"]);
    expect(times(revivedInk(restored, 5)!)).toEqual(["a@11", "b@10"]);
    expect(revivedInk(ink([st("a", 10)], { a: 9 }), 50)).toBeNull();
  });
});

describe("a stroke file as read", () => {
  it.each<[string, string, RemoteInk["kind"], number]>([
    ["a stroke file", '{"strokes":[],"deleted":{"甲":1}}', "ink", 34],
    ["an empty file", "", "blank", 0],
    ["white space only", " \n", "blank", 2],
    ["a file cut off midway", '{"strokes":[', "unreadable", 12],
    ["JSON that is no stroke file", "null", "unreadable", 4],
  ])("%s", (_what, text, kind, size) => {
    expect(readRemoteInkText(text, "p")).toMatchObject({ kind, size });
  });
});

describe("one page's ink exchange", () => {
  const here = ink([st("a", 10)]);
  const more = ink([st("a", 10), st("b", 20)]);
  const sent = (text: string | undefined) => (text === undefined ? undefined : times(readInkJson(text, "p")!));

  it.each<[string, PageAction, PageInk, RemoteInk | null, { action: PageAction; store?: string[]; send?: string[]; unreadable?: true }]>([
    ["a file that does not read is left, and nothing is written", "merge", here, { kind: "unreadable", size: 3 }, { action: "skip", unreadable: true }],
    ["no file and ink here: sent", "push", here, null, { action: "push", send: ["a@10"] }],
    ["an empty file and ink here: sent", "pull", here, { kind: "blank", size: 0 }, { action: "push", send: ["a@10"] }],
    ["no file and nothing here: nothing", "push", ink([]), null, { action: "skip" }],
    ["a pull of a stroke drawn there: stored, the file left", "pull", here, file(more), { action: "pull", store: ["a@10", "b@20"] }],
    ["a pull while this side holds a stroke the file lacks: the file gets it", "pull", more, file(here), { action: "pull", send: ["a@10", "b@20"] }],
    ["a push of a stroke drawn here: sent, nothing stored", "push", more, file(here), { action: "push", send: ["a@10", "b@20"] }],
    ["a merge of strokes on both sides: stored and sent", "merge", ink([st("a", 10)]), file(ink([st("b", 20)])), { action: "merge", store: ["a@10", "b@20"], send: ["a@10", "b@20"] }],
  ])("%s", (_what, action, local, remote, expected) => {
    const exchange = planInkExchange("p", action, local, remote);
    const got: Record<string, unknown> = { action: exchange.action };
    if (exchange.store) got.store = times(exchange.store);
    if (exchange.send !== undefined) got.send = sent(exchange.send);
    if (exchange.unreadable) got.unreadable = true;
    expect(got).toEqual(expected);
  });

  it("records the merge's stamp and the length of what it wrote, else of what it read", () => {
    const pushed = planInkExchange("p", "merge", here, file(ink([st("b", 20)])));
    expect([pushed.stamp, pushed.size]).toEqual([20, new TextEncoder().encode(pushed.send!).length]);
    expect(planInkExchange("p", "pull", here, { ...file(here), size: 77 })).toMatchObject({ stamp: 10, size: 77 });
  });
});

describe("the ink of a book sent to a folder that already holds stroke files", () => {
  it.each<[string, PageInk, RemoteInk | null, { store?: string[]; send?: string[]; unreadable?: true }]>([
    ["no file there: what is here is sent", ink([st("a", 10)]), null, { send: ["a@10"] }],
    ["no ink anywhere: no file", ink([]), null, {}],
    ["a file that does not read is left as it is", ink([st("a", 10)]), { kind: "unreadable", size: 1 }, { unreadable: true }],
    ["a file with a stroke drawn there: merged in before it is replaced", ink([st("a", 10)]), file(ink([st("b", 20)])), { store: ["a@10", "b@20"], send: ["a@10", "b@20"] }],
  ])("%s", (_what, local, remote, expected) => {
    const writes = planUploadInk("p", local, remote);
    const got: Record<string, unknown> = {};
    if (writes.store) got.store = times(writes.store);
    if (writes.send !== undefined) got.send = times(readInkJson(writes.send, "p")!);
    if (writes.unreadable) got.unreadable = true;
    expect(got).toEqual(expected);
  });
});
