#!/usr/bin/env bash
# Checks the built Debian package: the files a desktop needs are where it
# looks for them, the desktop entry and metainfo validate, and the program's
# libraries are named in Depends.
#   tools/linux/check_package.sh OUT_DIR
set -euo pipefail
OUT=$1
DEB=$(find "$OUT" -maxdepth 1 -name 'pennark_*.deb' | sort | tail -n 1)
[ -n "$DEB" ] || { echo "check: no package in $OUT" >&2; exit 1; }
fail=0
contents=$(dpkg-deb -c "$DEB" | awk '{print $6}')
for path in ./usr/bin/pennark ./usr/share/applications/com.pennark.desktop.desktop \
  ./usr/share/metainfo/com.pennark.desktop.metainfo.xml ./usr/share/icons/hicolor/scalable/apps/com.pennark.desktop.svg \
  ./usr/share/man/man1/pennark.1.gz ./usr/share/doc/pennark/copyright; do
  grep -qxF "$path" <<<"$contents" || { echo "check: $path is missing from the package" >&2; fail=1; }
done
for size in 16 32 48 64 128 256 512; do
  grep -qxF "./usr/share/icons/hicolor/${size}x${size}/apps/com.pennark.desktop.png" <<<"$contents" ||
    { echo "check: the ${size} px icon is missing" >&2; fail=1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$DEB" "$work"
desktop-file-validate "$work/usr/share/applications/com.pennark.desktop.desktop" || fail=1
appstreamcli validate --no-net --pedantic "$work/usr/share/metainfo/com.pennark.desktop.metainfo.xml" || fail=1
depends=$(dpkg-deb -f "$DEB" Depends)
for lib in libwebkit2gtk-4.1-0 libgtk-3-0 libcurl4 libsecret-1-0; do
  grep -q "$lib" <<<"$depends" || { echo "check: Depends does not name $lib: $depends" >&2; fail=1; }
done
[ "$fail" -eq 0 ] && echo "check: $(basename "$DEB") holds what a desktop needs"
exit "$fail"
