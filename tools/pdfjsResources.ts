// pdf.js fetches CMaps, standard font data, its wasm image decoders and a CMYK
// profile from folders given to getDocument, by file name, only when a document
// needs them. This plugin ships those files as part of the UI build, in one
// folder below assets/ whose name is derived from their content (the names
// inside it are fixed by pdf.js), and tells the page where that folder is
// through the module "virtual:pdfjs-resources". The dev and test servers
// serve the same files from node_modules.
import { createHash } from "node:crypto";
import { readFileSync, readdirSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import type { Plugin } from "vite";

const moduleId = "virtual:pdfjs-resources";
const resolvedId = "\0" + moduleId;

// The folders pdf.js reads and the files of each it can ask for. Left out: the
// scripting engine (quickjs; the reader runs no PDF scripts), the JavaScript
// fallbacks of the wasm decoders (both web views run wasm) and the licences.
const wanted: Record<string, RegExp> = {
  cmaps: /\.bcmap$/,
  standard_fonts: /\.(pfb|ttf)$/,
  wasm: /^(jbig2|openjpeg|qcms_bg)\.wasm$/,
  iccs: /\.icc$/,
};

export interface PdfjsResourceFile {
  /** Path below the resource folder, such as "cmaps/UniGB-UCS2-H.bcmap". */
  path: string;
  bytes: Buffer;
}

function pdfjsRoot(): string {
  const require = createRequire(import.meta.url);
  return dirname(require.resolve("pdfjs-dist/package.json"));
}

export function pdfjsResourceFiles(root = pdfjsRoot()): PdfjsResourceFile[] {
  const files: PdfjsResourceFile[] = [];
  for (const [folder, pattern] of Object.entries(wanted)) {
    for (const name of readdirSync(join(root, folder)).sort()) {
      if (pattern.test(name)) files.push({ path: `${folder}/${name}`, bytes: readFileSync(join(root, folder, name)) });
    }
  }
  return files;
}

/** "pdf-data-{hash}": eight URL-safe base64 characters of a SHA-256 over every path and content. */
export function resourceFolderName(files: readonly PdfjsResourceFile[]): string {
  const hash = createHash("sha256");
  for (const file of files) {
    hash.update(file.path + "\0");
    hash.update(file.bytes);
  }
  return `pdf-data-${hash.digest("base64url").slice(0, 8)}`;
}

export function pdfjsResources(): Plugin {
  const root = pdfjsRoot();
  let building = false;
  let files: PdfjsResourceFile[] = [];
  let folder = "";
  return {
    name: "pennark-pdfjs-resources",
    configResolved(config) {
      building = config.command === "build";
      if (building) {
        files = pdfjsResourceFiles(root);
        folder = resourceFolderName(files);
      }
    },
    resolveId(id) {
      return id === moduleId ? resolvedId : undefined;
    },
    load(id) {
      if (id !== resolvedId) return undefined;
      // Built: the folder sits beside the chunk that holds this module, in assets/.
      // Served: Vite's file-system route reaches the package where it is installed.
      const base = building
        ? `new URL("./${folder}/", import.meta.url).href`
        : `new URL(${JSON.stringify(`/@fs${root}/`)}, location.href).href`;
      return `export const pdfjsResourceBase = ${base};\n`;
    },
    generateBundle() {
      for (const file of files) {
        this.emitFile({ type: "asset", fileName: `assets/${folder}/${file.path}`, source: file.bytes });
      }
    },
  };
}
