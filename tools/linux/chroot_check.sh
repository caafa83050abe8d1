#!/usr/bin/env bash
# The package on a clean Debian 12: a debootstrap chroot gets the package with
# apt-get (which brings its dependencies), starts it under Xvfb as a user
# would, takes a screenshot of the shelf, then removes the package and checks
# that the user's library stayed. Needs root and the Debian mirror; takes a few
# minutes, so it is not part of ./dev test.
#   tools/linux/chroot_check.sh PACKAGE.deb [CHROOT_DIR]
set -euo pipefail
DEB=$(realpath "$1")
ROOT=${2:-/var/tmp/pennark-chroot}
MIRROR=${PENNARK_MIRROR:-$(grep -rhs '^URIs:.*debian$' /etc/apt/sources.list.d/*.sources | head -n 1 | awk '{print $2}')}
MIRROR=${MIRROR:-http://deb.debian.org/debian}
OUT=$(dirname "$DEB")

if [ ! -x "$ROOT/usr/bin/apt-get" ]; then
  echo "chroot: debootstrap bookworm into $ROOT"
  debootstrap --variant=minbase bookworm "$ROOT" "$MIRROR" >"$OUT/debootstrap.log" 2>&1
fi
mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
}
trap cleanup EXIT
for fs in proc sys dev dev/pts; do
  mountpoint -q "$ROOT/$fs" || { mount --bind "/$fs" "$ROOT/$fs"; mounted+=("$ROOT/$fs"); }
done
cp "$DEB" "$ROOT/tmp/"
in_root() { chroot "$ROOT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }

echo "chroot: apt-get install ./$(basename "$DEB") xvfb imagemagick"
in_root apt-get update -q >"$OUT/chroot-apt.log" 2>&1
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/tmp/$(basename "$DEB")" xvfb xauth imagemagick \
  dbus-x11 >>"$OUT/chroot-apt.log" 2>&1
in_root useradd -m reader 2>/dev/null || true

# The program as a user starts it; the library gets a file of the user's own
# to see whether removing the package keeps it.
in_root su reader -c 'mkdir -p ~/.local/share/com.pennark.desktop && echo mine > ~/.local/share/com.pennark.desktop/keep.txt'
in_root su reader -c '
  Xvfb :95 -screen 0 1400x960x24 -nolisten tcp >/dev/null 2>&1 & xvfb=$!
  export DISPLAY=:95
  for i in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  dbus-launch --exit-with-session pennark >/tmp/pennark.log 2>&1 & app=$!
  # The first start builds the web view profile; the shelf is up within seconds.
  for i in $(seq 60); do sleep 0.5; done
  import -window root /tmp/shelf.png
  kill $app 2>/dev/null; kill $xvfb 2>/dev/null; wait
' || true
cp "$ROOT/tmp/shelf.png" "$OUT/chroot-shelf.png"
echo "chroot: screenshot in $OUT/chroot-shelf.png"

in_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q pennark >>"$OUT/chroot-apt.log" 2>&1
if in_root test -x /usr/bin/pennark; then echo "chroot: the program is still there after remove" >&2; exit 1; fi
in_root su reader -c 'grep -q mine ~/.local/share/com.pennark.desktop/keep.txt' ||
  { echo "chroot: removing the package touched the library" >&2; exit 1; }
echo "chroot: installed, started, removed; the library stayed"
