import type { ReactNode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { openLibraryDb } from "../../store";

// Fixture files made by tools/make-fixtures.sh, loaded as the picker would hand them over.
export async function fixtureBytes(name: string): Promise<Blob> {
  const response = await fetch(new URL(`../fixtures/${name}`, import.meta.url));
  if (!response.ok) throw new Error(`fixture ${name}: ${response.status}`);
  return response.blob();
}

const mimeOf: Record<string, string> = { pdf: "application/pdf", png: "image/png", jpg: "image/jpeg" };

export async function fixtureFile(name: string, rename?: string): Promise<File> {
  const blob = await fixtureBytes(name);
  const ext = name.split(".").pop() ?? "";
  return new File([blob], rename ?? name, { type: mimeOf[ext] ?? "" });
}

/**
 * A minimal valid PDF with blank pages of the given sizes, padded with a
 * comment line after the header to exactly padTo bytes when asked.
 */
export function makePdf(sizes: [number, number][], padTo?: number): Uint8Array {
  const build = (padding: number): string => {
    const head = "%PDF-1.4\n" + (padding > 0 ? `%${"x".repeat(padding)}\n` : "");
    const kids = sizes.map((_, i) => `${i + 3} 0 R`).join(" ");
    const objects = [
      "<< /Type /Catalog /Pages 2 0 R >>",
      `<< /Type /Pages /Kids [${kids}] /Count ${sizes.length} >>`,
      ...sizes.map(([w, h]) => `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${w} ${h}] >>`),
    ];
    let body = head;
    const offsets: number[] = [];
    objects.forEach((obj, i) => {
      offsets.push(body.length);
      body += `${i + 1} 0 obj\n${obj}\nendobj\n`;
    });
    const xref = body.length;
    body += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
    for (const offset of offsets) body += `${String(offset).padStart(10, "0")} 00000 n \n`;
    body += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
    return body;
  };
  let padding = 0;
  let text = build(0);
  if (padTo !== undefined) {
    // The padding line itself costs two bytes, and the xref offset may gain a digit: settle by repeating.
    for (let i = 0; i < 5 && text.length !== padTo; i++) {
      padding = Math.max(1, padding + (padTo - text.length) - (padding === 0 ? 2 : 0));
      text = build(padding);
    }
    if (text.length !== padTo) throw new Error(`cannot pad a PDF to ${padTo} bytes`);
  }
  return new TextEncoder().encode(text);
}

/** Empties every store of the library database the tests share. */
export async function clearLibrary(): Promise<void> {
  const db = await openLibraryDb();
  const stores = ["books", "pages", "assets", "strokes", "meta", "tombstones"] as const;
  const tx = db.transaction([...stores], "readwrite");
  await Promise.all([...stores.map((s) => tx.objectStore(s).clear()), tx.done]);
}

export interface MountOptions {
  /** The host div covers the window (position: fixed; inset: 0). */
  fullWindow?: boolean;
  /** More style for the host div. */
  style?: string;
}

/**
 * Renders `element` at once into a new div at the end of the page; returns
 * what unmounts it and removes the div (safe to call twice).
 */
export function mount(element: ReactNode, options: MountOptions = {}): () => void {
  const host = document.createElement("div");
  host.style.cssText = `${options.fullWindow ? "position: fixed; inset: 0;" : ""}${options.style ?? ""}`;
  document.body.append(host);
  const root = createRoot(host);
  flushSync(() => root.render(element));
  let mounted = true;
  return () => {
    if (!mounted) return;
    mounted = false;
    root.unmount();
    host.remove();
  };
}
