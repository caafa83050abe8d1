import { pageCapabilities, type PageSource } from "../store";
import { drawBlank } from "./blank";
import { drawImage } from "./image";
import { pdfDocumentFor, renderPdfPage } from "./pdf";
import type { PageRenderer } from "./types";

const pdfRenderer: PageRenderer = {
  type: "pdf",
  caps: pageCapabilities.pdf,
  async draw(source, asset, target) {
    if (source.type !== "pdf") throw new Error(`不是 PDF 页面：${source.type}`);
    if (!asset) throw new Error("缺少 PDF 源文件");
    const doc = await pdfDocumentFor(asset.id, asset.blob);
    await renderPdfPage(doc, source.page, target.canvas, target.width, target.dpr, target.isCurrent);
  },
};

const imageRenderer: PageRenderer = {
  type: "image",
  caps: pageCapabilities.image,
  async draw(_source, asset, target) {
    if (!asset) throw new Error("缺少图片源文件");
    await drawImage(asset.id, asset.blob, target.canvas, target.width, target.height, target.dpr);
  },
};

const blankRenderer: PageRenderer = {
  type: "blank",
  caps: pageCapabilities.blank,
  async draw(source, _asset, target) {
    drawBlank(source.type === "blank" ? source.pattern : "ruled", target);
  },
};

export const renderers: Readonly<Record<PageSource["type"], PageRenderer>> = Object.freeze({
  pdf: pdfRenderer,
  image: imageRenderer,
  blank: blankRenderer,
});

export function rendererFor(source: PageSource): PageRenderer {
  return renderers[source.type];
}
