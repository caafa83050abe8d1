import { protectSecret, unprotectSecret } from "../host";
import { getMeta, setMeta } from "../store";
import type { NasConfig } from "./dav";

export const META_NAS_CONFIG = "nas.config";

/**
 * The record under "nas.config". The password is kept only sealed by the
 * operating system's per-user protection (`passwordProtected`); records
 * written before that carry it in `password` and still read.
 */
interface StoredNasConfig {
  baseUrl?: unknown;
  user?: unknown;
  password?: unknown;
  passwordProtected?: unknown;
  insecure?: unknown;
}

const text = (value: unknown) => (typeof value === "string" ? value : "");

export interface LoadedNasConfig {
  config: NasConfig;
  /** Set when the stored password could not be unsealed; the password field then starts empty. */
  passwordProblem?: unknown;
  /** The sealed password that could not be unsealed, to be stored again while no new one is typed. */
  sealedPassword?: string;
}

// A password the user chose to use without storing it: kept for this run of
// the program only, for the address and account it was typed for.
let unstored: { baseUrl: string; user: string; password: string } | null = null;

/** Keeps the password in memory only (the keyring would not take it), and stores the rest of the settings. */
export async function useWithoutStoring(config: NasConfig): Promise<void> {
  unstored = { baseUrl: config.baseUrl, user: config.user, password: config.password };
  await saveNasConfig({ ...config, password: "" });
}

export async function loadNasConfig(): Promise<LoadedNasConfig | undefined> {
  const stored = await getMeta<StoredNasConfig>(META_NAS_CONFIG);
  if (!stored || typeof stored !== "object") return undefined;
  const config: NasConfig = {
    baseUrl: text(stored.baseUrl),
    user: text(stored.user),
    password: text(stored.password),
    insecure: stored.insecure === true,
  };
  const sealed = text(stored.passwordProtected);
  if (sealed === "" && config.password === "" && unstored?.baseUrl === config.baseUrl && unstored.user === config.user) {
    config.password = unstored.password;
    return { config };
  }
  if (sealed === "") {
    // A record from before the password was sealed: seal it now, so it does
    // not stay in the clear until the next test or sync. A refusing keyring
    // leaves the record as it was.
    if (config.password !== "") await saveNasConfig(config).catch(() => {});
    return { config };
  }
  try {
    config.password = await unprotectSecret(sealed);
    return { config };
  } catch (failure) {
    return { config, passwordProblem: failure, sealedPassword: sealed };
  }
}

/**
 * Seals the password before anything is stored; when the keyring refuses,
 * the failure passes to the caller and nothing is written. An empty password
 * holds no secret and needs no keyring; with `keepSealed` (a stored password
 * this session could not unseal) an empty one keeps that instead of erasing it.
 */
export async function saveNasConfig(config: NasConfig, keepSealed?: string): Promise<void> {
  const record: StoredNasConfig = { baseUrl: config.baseUrl, user: config.user, insecure: config.insecure };
  if (config.password !== "") record.passwordProtected = await protectSecret(config.password);
  else if (keepSealed) record.passwordProtected = keepSealed;
  await setMeta(META_NAS_CONFIG, record);
}
