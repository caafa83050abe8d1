// Search counts on real documents beside poppler's text of the same pages:
// R's introduction (English, pdfTeX) and the Debian reference in Simplified
// Chinese (xdvipdfmx, CID fonts), both from Debian's documentation packages.
import { describe, expect, it } from "vitest";
import { commands } from "vitest/browser";
import { BookSearch, bookPageText, type SearchState } from "../../reader/search";
import { findAll, normalize, normalizeQuery } from "../../reader/find";
import { newId, type Page } from "../../store";

interface Document {
  file: string;
  first: number;
  last: number;
  queries: string[];
}

const documents: Document[] = [
  { file: "/usr/share/R/doc/manual/R-intro.pdf", first: 1, last: 113, queries: ["function", "data frame", "VECTOR", "ｌｉｓｔ"] },
  { file: "/usr/share/debian-reference/debian-reference.zh-cn.pdf", first: 30, last: 72, queries: ["软件包", "命令", "配置文件", "apt"] },
];

function bytesOf(base64: string): Uint8Array {
  return Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
}

/** Runs a search to its end over book pages showing PDF pages first … last. */
function searchAll(pages: Page[], query: string, read: ReturnType<typeof bookPageText>): Promise<SearchState> {
  return new Promise((resolve) => {
    const search = new BookSearch(read, (state) => state.done && state.query === query && resolve(state));
    search.run(query, pages, 0);
  });
}

describe("search counts", () => {
  it.each(documents)("match poppler's text of $file", async ({ file, first, last, queries }) => {
    const base64 = await commands.fileBase64(file);
    if (base64 === null) throw new Error(`${file} is missing: ./dev installs the documentation packages`);
    const blob = new Blob([bytesOf(base64) as BlobPart], { type: "application/pdf" });
    const asset = { id: newId("asset"), blob, mime: "application/pdf", name: file, size: blob.size };
    const pages: Page[] = [];
    for (let n = first; n <= last; n++) pages.push({ id: newId("page"), bookId: "b", order: n - first, kind: "pdf", assetId: asset.id, pdfPage: n, width: 612, height: 792 });
    const read = bookPageText(async () => asset);
    const poppler = (await commands.popplerTexts(file, first, last)).map((text) => normalize(text).text);

    for (const query of queries) {
      const needle = normalizeQuery(query);
      const expected = poppler.map((text) => findAll(text, needle).length);
      const state = await searchAll(pages, query, read);
      const ours = pages.map((_, i) => state.matches.filter((m) => m.page === i).length);
      expect(expected.reduce((a, b) => a + b, 0), `${query}: poppler finds some`).toBeGreaterThan(0);
      expect(ours, query).toEqual(expected);
    }
  });
});
