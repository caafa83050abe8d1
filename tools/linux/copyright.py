#!/usr/bin/env python3
"""Prints the Debian copyright file of the package: the program's own terms and
those of every npm package built into its web UI (the lock file's non-dev
packages), each with its licence text as shipped."""
import json
import re
import os
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
HOLDER = re.compile(r"^copyright\s+(\(c\)|©|\d)", re.IGNORECASE)
COMMON = {"Apache-2.0": "/usr/share/common-licenses/Apache-2.0"}


def licence_text(folder):
    for name in sorted(os.listdir(folder)):
        if name.upper().startswith(("LICENSE", "LICENCE", "COPYING")):
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                return f.read().strip()
    return None


def indented(text):
    return "\n".join(" " + line if line.strip() else " ." for line in text.splitlines())


def main():
    with open(os.path.join(ROOT, "package-lock.json"), encoding="utf-8") as f:
        lock = json.load(f)
    out = [
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
        "Upstream-Name: Pennark",
        "Source: https://pennark.app/",
        "",
        "Files: *",
        "Copyright: 2026-2027 Pennark",
        "License: proprietary",
        " All rights reserved. This program may be used as delivered; it may not",
        " be redistributed in modified form without permission.",
    ]
    for path, info in sorted(lock.get("packages", {}).items()):
        if not path or info.get("dev") or info.get("devOptional") or info.get("optional"):
            continue
        folder = os.path.join(ROOT, path)
        if not os.path.isdir(folder):
            continue
        name = path.split("node_modules/")[-1]
        licence = info.get("license") or "unknown"
        out += ["", f"Files: {path}/*", f"Comment: {name} {info.get('version', '')}, built into the web UI"]
        text = licence_text(folder)
        holders = [l.strip() for l in (text or "").splitlines() if HOLDER.match(l.strip())]
        out.append("Copyright: " + ("\n ".join(holders[:4]) if holders else f"the authors of {name}"))
        if licence in COMMON:
            out += [f"License: {licence}", f" On Debian systems the full text is in {COMMON[licence]}."]
        elif text:
            out += [f"License: {licence}", indented(text)]
        else:
            out.append(f"License: {licence}")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
