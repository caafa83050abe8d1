#!/usr/bin/env bash
# Builds the Debian package pennark_{version}_amd64.deb from a release build of
# the program, with Debian's hardening flags, and checks it with lintian.
#   tools/linux/package.sh OUT_DIR
# The web UI must be built already (build/ui-dist). Prints the package's path
# on the last line.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
OUT=$(realpath -m "${1:-build/package}")
BUILD=$OUT/cmake
STAGE=$OUT/root
mkdir -p "$OUT"

VERSION=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["version"])' package.json)
ARCH=$(dpkg --print-architecture)
# Dates inside the package come from the last commit, so the same tree gives
# the same package.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
DEB=$OUT/pennark_${VERSION}_${ARCH}.deb

# The program alone, built the way Debian builds its packages.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=OFF \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$BUILD" --target pennark

rm -rf "$STAGE"
install_file() { install -D -m 0644 "$1" "$STAGE/$2"; }
install -D -m 0755 "$BUILD/pennark" "$STAGE/usr/bin/pennark"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$STAGE/usr/bin/pennark"

install_file tools/linux/com.pennark.desktop.desktop usr/share/applications/com.pennark.desktop.desktop
sed -e "s/@VERSION@/$VERSION/" -e "s/@DATE@/$(date -u -d "@$SOURCE_DATE_EPOCH" +%F)/" \
  tools/linux/com.pennark.desktop.metainfo.xml >"$OUT/metainfo.xml"
install_file "$OUT/metainfo.xml" usr/share/metainfo/com.pennark.desktop.metainfo.xml
for size in 16 22 24 32 48 64 128 256 512; do
  rsvg-convert -w "$size" -h "$size" -o "$OUT/icon-$size.png" ui/public/icon.svg
  install_file "$OUT/icon-$size.png" "usr/share/icons/hicolor/${size}x${size}/apps/com.pennark.desktop.png"
done
install_file ui/public/icon.svg usr/share/icons/hicolor/scalable/apps/com.pennark.desktop.svg

sed "s/@VERSION@/$VERSION/" tools/linux/pennark.1 | gzip -9n >"$OUT/pennark.1.gz"
install_file "$OUT/pennark.1.gz" usr/share/man/man1/pennark.1.gz
DOC=usr/share/doc/pennark
{
  printf 'pennark (%s) bookworm; urgency=medium\n\n  * Release %s.\n\n' "$VERSION" "$VERSION"
  printf ' -- Pennark <dev@pennark.app>  %s\n' "$(date -u -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n >"$OUT/changelog.gz"
install_file "$OUT/changelog.gz" "$DOC/changelog.gz"
python3 tools/linux/copyright.py >"$OUT/copyright"
install_file "$OUT/copyright" "$DOC/copyright"

# Depends from the libraries the program links, as Debian's own packages get it.
SHLIBS=$OUT/shlibs
mkdir -p "$SHLIBS/debian"
printf 'Source: pennark\n\nPackage: pennark\nArchitecture: any\n' >"$SHLIBS/debian/control"
DEPENDS=$(cd "$SHLIBS" && dpkg-shlibdeps -O -e"$STAGE/usr/bin/pennark" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$DEPENDS" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

mkdir -p "$STAGE/DEBIAN"
(cd "$STAGE" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$STAGE/DEBIAN/md5sums"
INSTALLED_SIZE=$(du -sk --apparent-size "$STAGE/usr" | cut -f1)
cat >"$STAGE/DEBIAN/control" <<CONTROL
Package: pennark
Version: $VERSION
Architecture: $ARCH
Maintainer: Pennark <dev@pennark.app>
Installed-Size: $INSTALLED_SIZE
Depends: $DEPENDS
Recommends: fonts-noto-cjk, gnome-keyring | keepassxc | kwalletmanager
Section: text
Priority: optional
Homepage: https://pennark.app/
Description: library of books and PDFs to read and write on by hand
 Pennark (墨舟) keeps a personal library of books: imported PDFs, images
 and blank ruled notebooks. Read them and write on them by hand with a pen,
 a highlighter and an eraser, with pressure from a stylus.
 .
 All data stays on this computer; a zip backup and a two-way WebDAV sync
 with a NAS move it elsewhere.
CONTROL
chmod 0644 "$STAGE/DEBIAN/control" "$STAGE/DEBIAN/md5sums"
find "$STAGE" -type d -exec chmod 0755 {} +
find "$STAGE" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

dpkg-deb --root-owner-group -Zxz --build "$STAGE" "$DEB" >/dev/null
echo "package: lintian"
lintian --allow-root --info --tag-display-limit 0 "$DEB" || { echo "package: lintian found errors" >&2; exit 1; }
echo "$DEB"
