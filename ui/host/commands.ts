// Every command the native host answers, with what it takes and what it
// gives back, as the bridge carries them (JSON texts and small values).

/** One WebDAV request the host makes with libcurl. */
export interface DavFetchRequest {
  method: string;
  url: string;
  user: string;
  password: string;
  insecure: boolean;
  body: string | null;
  body_b64: string | null;
  content_type: string | null;
  depth: string | null;
  mode: "text" | "b64" | "length" | string;
}

export interface DavFetchReply {
  status: number;
  ok: boolean;
  text?: string | null;
  b64?: string | null;
  length?: number | null;
}

/** A file the program was asked to open, held by the host until the page reads it. */
export interface OpenedFileReply {
  token: string;
  name: string;
}

type NoArgs = Record<string, never>;
type UrlArgs = { url?: string };

export interface HostCommands {
  dav_fetch: { args: { req: DavFetchRequest }; result: DavFetchReply };
  dav_ping: { args: { url: string; user: string; password: string; insecure: boolean }; result: string };
  open_external: { args: { url: string }; result: null };
  secret_protect: { args: { text: string }; result: string };
  secret_unprotect: { args: { text: string }; result: string };
  take_opened_files: { args: NoArgs; result: OpenedFileReply[] };
  ui_ready: { args: NoArgs; result: { notice: string | null } };
  // The update records are read by the update dialog, which holds their types.
  update_state: { args: NoArgs; result: unknown };
  update_check: { args: UrlArgs; result: unknown };
  update_apply_web: { args: UrlArgs; result: unknown };
  update_install_shell: { args: { url: string; sha256: string }; result: null };
  update_reset: { args: NoArgs; result: null };
}

export type HostCommandName = keyof HostCommands;
export type HostArgs<K extends HostCommandName> = HostCommands[K]["args"];
export type HostResult<K extends HostCommandName> = HostCommands[K]["result"];
