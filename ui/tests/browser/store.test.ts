import { describe, expect, it } from "vitest";
import {
  deleteBook,
  getAsset,
  getBook,
  listBooks,
  listPages,
  listTombstones,
  openLibraryDb,
  putAsset,
  putBook,
  putPages,
  putStrokes,
  readPageInk,
  updateBook,
  type Book,
} from "../../store";

async function clearLibrary() {
  const db = await openLibraryDb();
  const stores = ["books", "pages", "assets", "strokes", "meta", "tombstones"] as const;
  const tx = db.transaction([...stores], "readwrite");
  await Promise.all([...stores.map((s) => tx.objectStore(s).clear()), tx.done]);
}

function book(id: string, fields: Partial<Book> = {}): Book {
  return { id, title: id, coverColor: "#2E4057", createdAt: 1, updatedAt: 1, lastPageOrder: 0, pageCount: 0, ...fields };
}

describe("library database in real IndexedDB", () => {
  it("opens, stores, lists and deletes", async () => {
    await clearLibrary();
    const db = await openLibraryDb();
    expect(db.version).toBe(2);
    expect([...db.objectStoreNames].sort()).toEqual(["assets", "books", "meta", "pages", "strokes", "tombstones"]);

    await putBook(book("old", { updatedAt: 10 }));
    await putBook(book("new", { updatedAt: 20, pageCount: 1 }));
    const bytes = new Uint8Array([0x25, 0x50, 0x44, 0x46]);
    await putAsset({ id: "pdf", blob: new Blob([bytes], { type: "application/pdf" }), mime: "application/pdf", name: "a.pdf", size: 4 });
    await putPages([{ id: "p1", bookId: "new", order: 0, kind: "pdf", assetId: "pdf", pdfPage: 1, width: 612, height: 792 }]);
    await putStrokes([{ id: "s1", pageId: "p1", tool: "pen", color: "#1F3A5F", width: 2.5, points: [{ x: 0.5, y: 0.5, p: 0.5 }], createdAt: 5 }]);
    await Promise.all([updateBook("old", { lastReadAt: 30 }), updateBook("old", { lastPageOrder: 4 })]);

    expect((await listBooks()).map((b) => b.id)).toEqual(["old", "new"]);
    expect(await getBook("old")).toMatchObject({ lastReadAt: 30, lastPageOrder: 4 });
    const stored = await getAsset("pdf");
    expect(stored!.blob.type).toBe("application/pdf");
    expect(new Uint8Array(await stored!.blob.arrayBuffer())).toEqual(bytes);
    expect((await readPageInk("p1")).strokes.map((s) => s.id)).toEqual(["s1"]);

    await deleteBook("new");
    expect((await listBooks()).map((b) => b.id)).toEqual(["old"]);
    expect(await listPages("new")).toEqual([]);
    expect(await getAsset("pdf")).toBeUndefined();
    expect((await listTombstones()).map((t) => t.id).sort()).toEqual(["tomb_b_new", "tomb_p_p1"]);
    await clearLibrary();
  });
});
