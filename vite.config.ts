import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";
import { pdfjsResources } from "./tools/pdfjsResources.ts";

// The host's built-in file table is made from this output, so every file but
// index.html and icon.svg must sit under assets/ with a content-derived name.
export default defineConfig({
  root: fileURLToPath(new URL("./ui", import.meta.url)),
  base: "./",
  publicDir: "public",
  plugins: [react(), pdfjsResources()],
  server: { port: 5173, strictPort: true },
  // pdf.js starts its worker as a module.
  worker: { format: "es" },
  build: {
    outDir: fileURLToPath(new URL("./build/ui-dist", import.meta.url)),
    emptyOutDir: true,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 4096,
    rolldownOptions: {
      // The bridge's call and event modules are always built, even before a
      // screen uses them, because the host serves them as fixed files.
      input: {
        index: fileURLToPath(new URL("./ui/index.html", import.meta.url)),
        core: fileURLToPath(new URL("./ui/host/core.ts", import.meta.url)),
        event: fileURLToPath(new URL("./ui/host/event.ts", import.meta.url)),
      },
      preserveEntrySignatures: "exports-only",
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
});
