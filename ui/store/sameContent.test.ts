import { beforeEach, describe, expect, it } from "vitest";
import { freshModules } from "../tests/support/freshModules";
import { bookRecord, blankPage } from "../tests/support/syncWorld";

type Store = typeof import("./index");
let store: Store;

beforeEach(async () => {
  store = await freshModules(() => import("./index"));
});

const bytes = (text: string) => new Blob([new TextEncoder().encode(text)], { type: "application/pdf" });

async function storeBookShowing(text: string, assetId: string): Promise<string> {
  const book = bookRecord({ pageCount: 2 });
  await store.putBook(book);
  await store.putAsset({ id: assetId, blob: bytes(text), mime: "application/pdf", name: "a.pdf", size: bytes(text).size });
  await store.putPages([
    blankPage(book.id, 0),
    { ...blankPage(book.id, 1), kind: "pdf", assetId, pdfPage: 1, pattern: undefined },
  ]);
  return book.id;
}

describe("findBookWithContent", () => {
  it("finds the book that shows the same bytes, and nothing for other bytes of the same size", async () => {
    const shown = await storeBookShowing("%PDF-one", "asset_1");
    await storeBookShowing("%PDF-two", "asset_2");
    expect(await store.findBookWithContent(bytes("%PDF-one"))).toEqual({ bookId: shown });
    expect(await store.findBookWithContent(bytes("%PDF-six"))).toBeUndefined();
    expect(await store.findBookWithContent(bytes("%PDF-longer"))).toBeUndefined();
  });

  it("ignores a stored file that no book shows any more", async () => {
    await store.putAsset({ id: "orphan", blob: bytes("%PDF-one"), mime: "application/pdf", name: "a.pdf", size: 8 });
    expect(await store.findBookWithContent(bytes("%PDF-one"))).toBeUndefined();
  });
});
