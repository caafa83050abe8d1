// The update commands' results and events, as the native host sends them.

export interface UpdateStateView {
  shellVersion: string;
  webVersion: string;
  webCode: number;
  files: number;
  bytes: number;
  patched: boolean;
}

export interface WebFile {
  path: string;
  sha: string;
  size: number;
}

export interface WebManifest {
  code: number;
  version: string;
  base: string;
  files: WebFile[];
}

export interface ShellManifest {
  version: string;
  url: string;
  size: number;
  sha256: string;
  notes: string;
  force: boolean;
}

export interface Manifest {
  web: WebManifest | null;
  shell: ShellManifest | null;
  publishedAt: string;
}

export interface CheckResult {
  state: UpdateStateView;
  manifest: Manifest;
  webNewer: boolean;
  need: string[];
  needBytes: number;
  totalBytes: number;
  shellNewer: boolean;
}

export interface UpdateProgress {
  phase: "files" | "done" | "shell";
  current: number;
  total: number;
  bytes: number;
  totalBytes: number;
  label: string;
}

export interface ApplyResult {
  version: string;
  code: number;
  downloaded: number;
  reused: number;
  bytes: number;
}
