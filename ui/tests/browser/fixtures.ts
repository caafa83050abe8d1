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
