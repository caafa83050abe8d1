#!/usr/bin/env bash
# Cross-builds the libraries the Windows program links, from Debian's source
# packages, static, into $DEPS/prefix. Each library is built once per version:
# a stamp in the prefix skips it on the next run. Prints what each one cost.
#   tools/windows/deps.sh BUILD_DIR TOOLCHAIN_FILE
set -euo pipefail

BUILD=$(realpath -m "$1")
TOOLCHAIN=$(realpath "$2")
DEPS=$BUILD/deps
SRC=$DEPS/src
PREFIX=$DEPS/prefix
JOBS=${PENNARK_JOBS:-6}
HOST=x86_64-w64-mingw32
mkdir -p "$SRC" "$PREFIX/include" "$PREFIX/lib"

# The version of a source package that matches what the Linux build uses, so
# both programs carry the same library code.
source_version() {
  dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null || true
}

# Fetches and unpacks a source package into $SRC; prints the folder. Tries the
# installed version first, then each version the archive lists (a security
# update's source may not be on the mirror). --only-source: "brotli" is also
# a binary package, whose installed version would be asked for otherwise.
fetch_source() {
  local name=$1 binary=$2 version dir
  version=$(source_version "$binary")
  dir=$(find "$SRC" -maxdepth 1 -type d -name "$name-*" | sort | tail -n 1)
  if [ -n "$dir" ]; then
    echo "$dir"
    return
  fi
  local candidates=()
  [ -n "$version" ] && candidates+=("$name=$version")
  while read -r v; do candidates+=("$name=$v"); done < <(apt-cache showsrc "$name" | sed -n 's/^Version: //p')
  for candidate in "${candidates[@]}"; do
    if (cd "$SRC" && apt-get source -q --only-source "$candidate" >"$SRC/$name.fetch.log" 2>&1); then
      find "$SRC" -maxdepth 1 -type d -name "$name-*" | sort | tail -n 1
      return
    fi
  done
  echo "deps: could not fetch the source of $name (see $SRC/$name.fetch.log)" >&2
  exit 1
}

# Runs one library's build unless its stamp exists; records the seconds taken.
step() {
  local name=$1 stamp=$PREFIX/.built-$1
  shift
  if [ -f "$stamp" ]; then
    echo "deps: $name cached ($(cat "$stamp") s when built)"
    return
  fi
  local start=$SECONDS
  echo "deps: building $name"
  "$@"
  echo $((SECONDS - start)) >"$stamp"
  echo "deps: $name built in $((SECONDS - start)) s"
}

cmake_lib() {
  local source=$1 build=$2
  shift 2
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF "$@" >"$build.configure.log" 2>&1 ||
    { tail -n 30 "$build.configure.log" >&2; exit 1; }
}

build_openssl() {
  # Only libcrypto, for hashing; TLS itself is the system's (Schannel, below).
  local dir
  dir=$(fetch_source openssl libssl-dev)
  (
    cd "$dir"
    [ -f Makefile ] || CC=$HOST-gcc-posix AR=$HOST-ar RANLIB=$HOST-ranlib RC=$HOST-windres \
      ./Configure mingw64 no-shared no-tests no-engine no-dso no-module no-legacy no-async no-asm \
      no-ui-console no-deprecated no-comp --prefix="$PREFIX" --libdir=lib >"$DEPS/openssl.configure.log" 2>&1
    make -j"$JOBS" build_generated >"$DEPS/openssl.make.log" 2>&1
    make -j"$JOBS" libcrypto.a >>"$DEPS/openssl.make.log" 2>&1
  ) || { tail -n 30 "$DEPS/openssl.make.log" >&2; exit 1; }
  mkdir -p "$PREFIX/include/openssl"
  cp "$dir"/include/openssl/*.h "$PREFIX/include/openssl/"
  cp "$dir/libcrypto.a" "$PREFIX/lib/"
}

build_curl() {
  # HTTP and HTTPS only, TLS by Schannel with the Windows trust store: no CA
  # file of this machine may end up compiled in.
  local dir
  dir=$(fetch_source curl libcurl4-openssl-dev)
  cmake_lib "$dir" "$DEPS/curl-build" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DHTTP_ONLY=ON \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_KERBEROS_AUTH=ON \
    -DCURL_DISABLE_NEGOTIATE_AUTH=ON -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_DOH=ON \
    -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_NETRC=ON -DENABLE_UNIX_SOCKETS=OFF
  cmake --build "$DEPS/curl-build" -j"$JOBS" >"$DEPS/curl-build.log" 2>&1 || { tail -n 30 "$DEPS/curl-build.log" >&2; exit 1; }
  cmake --install "$DEPS/curl-build" >/dev/null
}

build_brotli() {
  local dir
  dir=$(fetch_source brotli libbrotli-dev)
  cmake_lib "$dir" "$DEPS/brotli-build" -DBROTLI_DISABLE_TESTS=ON
  cmake --build "$DEPS/brotli-build" -j"$JOBS" --target brotlicommon-static brotlidec-static brotlienc-static \
    >"$DEPS/brotli-build.log" 2>&1 || { tail -n 30 "$DEPS/brotli-build.log" >&2; exit 1; }
  cp -r "$dir/c/include/brotli" "$PREFIX/include/"
  for lib in common dec enc; do cp "$DEPS/brotli-build/libbrotli$lib-static.a" "$PREFIX/lib/libbrotli$lib.a"; done
}

build_googletest() {
  # Only for the tests run under Wine; Debian ships its source.
  cmake_lib /usr/src/googletest "$DEPS/googletest-build" -Dgtest_disable_pthreads=OFF
  cmake --build "$DEPS/googletest-build" -j"$JOBS" >"$DEPS/googletest-build.log" 2>&1 ||
    { tail -n 30 "$DEPS/googletest-build.log" >&2; exit 1; }
  cmake --install "$DEPS/googletest-build" >/dev/null
}

copy_json() {
  # Header-only and the same on every platform: Debian's installed headers.
  cp -r /usr/include/nlohmann "$PREFIX/include/"
}

total=$SECONDS
step openssl build_openssl
step curl build_curl
step brotli build_brotli
step nlohmann-json copy_json
step googletest build_googletest
echo "deps: ready in $PREFIX ($((SECONDS - total)) s this run)"
