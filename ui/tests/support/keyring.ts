// A private session bus with an unlocked keyring on it, so the real host can
// seal the NAS password without touching the keyring of whoever runs the tests.
// Pass `env` to the process that should use it.

import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";

export interface Keyring {
  env: { DBUS_SESSION_BUS_ADDRESS: string };
  stop(): Promise<void>;
}

function end(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null || child.pid === undefined) return Promise.resolve();
  const exited = new Promise<void>((resolve) => child.once("exit", () => resolve()));
  try {
    process.kill(-child.pid, "SIGTERM");
  } catch {
    // Already gone.
  }
  return exited;
}

export async function startKeyring(): Promise<Keyring> {
  const dir = mkdtempSync(path.join(os.tmpdir(), "pennark-keyring-"));
  const address = `unix:path=${dir}/bus`;
  const bus = spawn("dbus-daemon", ["--session", "--nofork", `--address=${address}`, "--print-address=1"], {
    stdio: ["ignore", "pipe", "ignore"],
    detached: true,
  });
  await new Promise<void>((resolve, reject) => {
    bus.stdout!.once("data", () => resolve());
    bus.once("exit", () => reject(new Error("dbus-daemon did not start")));
  });
  // The keyring's files go into the private folder, never the user's home.
  const daemonEnv = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, XDG_RUNTIME_DIR: dir, HOME: dir };
  const keyring = spawn("gnome-keyring-daemon", ["--unlock", "--components=secrets", "--foreground"], {
    env: daemonEnv,
    stdio: ["pipe", "ignore", "ignore"],
    detached: true,
  });
  keyring.stdin!.end("test");
  const stop = async () => {
    await end(keyring);
    await end(bus);
    rmSync(dir, { recursive: true, force: true });
  };
  // It answers on the bus once it has claimed the Secret Service name.
  let registered = false;
  for (let i = 0; i < 100 && !registered; i++) {
    const probe = spawn("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"], {
      env: daemonEnv,
      stdio: ["ignore", "pipe", "ignore"],
    });
    let out = "";
    probe.stdout!.on("data", (d) => (out += d));
    await new Promise((resolve) => probe.once("exit", resolve));
    registered = out.includes("boolean true");
    if (!registered) await new Promise((r) => setTimeout(r, 50));
  }
  if (!registered) {
    // Said here, not later as a puzzling failure to seal the password.
    await stop();
    throw new Error("gnome-keyring-daemon never took org.freedesktop.secrets on the test bus");
  }
  return { env: { DBUS_SESSION_BUS_ADDRESS: address }, stop };
}
