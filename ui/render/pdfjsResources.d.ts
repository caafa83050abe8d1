declare module "virtual:pdfjs-resources" {
  /** Absolute URL, ending in "/", of the folder holding pdf.js's cmaps/, standard_fonts/, wasm/ and iccs/. */
  export const pdfjsResourceBase: string;
}
