// A minimal PDF writer for the benchmarks: one content stream per page, each
// page described by its size, an optional rotation and its drawing operators.
export interface BenchPage {
  width: number;
  height: number;
  rotate?: number;
  content: string;
}

export function writePdf(pages: readonly BenchPage[]): Uint8Array {
  const chunks: string[] = [];
  let length = 0;
  const offsets: number[] = [];
  const push = (text: string) => {
    chunks.push(text);
    length += text.length;
  };
  const object = (id: number, body: string) => {
    offsets[id] = length;
    push(`${id} 0 obj\n${body}\nendobj\n`);
  };
  push("%PDF-1.4\n");
  object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  object(2, `<< /Type /Pages /Kids [${pages.map((_, i) => `${3 + i * 2} 0 R`).join(" ")}] /Count ${pages.length} >>`);
  pages.forEach((page, i) => {
    const rotate = page.rotate ? ` /Rotate ${page.rotate}` : "";
    object(
      3 + i * 2,
      `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${page.width} ${page.height}]${rotate} /Contents ${4 + i * 2} 0 R >>`,
    );
    object(4 + i * 2, `<< /Length ${page.content.length} >>\nstream\n${page.content}endstream`);
  });
  const count = 3 + pages.length * 2;
  const xref = length;
  push(`xref\n0 ${count}\n0000000000 65535 f \n`);
  for (let id = 1; id < count; id++) push(`${String(offsets[id]).padStart(10, "0")} 00000 n \n`);
  push(`trailer\n<< /Size ${count} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`);
  return new TextEncoder().encode(chunks.join(""));
}
