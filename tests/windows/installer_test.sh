#!/usr/bin/env bash
# Pennark-setup.exe under Wine: a silent install puts the files, the Start
# menu entry and the uninstall entry in place; /UPDATE waits for the running
# program, replaces it and keeps the user's data; /R starts it again; the
# uninstaller removes the program and keeps the data unless /DELETEDATA.
#   installer_test.sh BUILD_DIR VERSION   (WINEPREFIX set by the caller)
set -euo pipefail
BUILD=$1
VERSION=$2
SETUP=$BUILD/Pennark-setup.exe
HELPER=$BUILD/running_mutex.exe
export WINEDEBUG=-all

failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

unix_path() { winepath -u "$(wine cmd /c echo "$1" 2>/dev/null | tr -d '\r')" 2>/dev/null; }
LOCAL=$(unix_path %LOCALAPPDATA%)
ROAMING=$(unix_path %APPDATA%)
INSTALL=$LOCAL/Programs/Pennark
MENU=$ROAMING/Microsoft/Windows/Start\ Menu/Programs/墨舟.lnk
KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\com.pennark.desktop'
DATA=$ROAMING/com.pennark.desktop
CACHE=$LOCAL/com.pennark.desktop

uninstall_and_wait() {
  # The uninstaller runs on from a copy of itself: wait until every program
  # of the prefix has ended (wineserver -w), not only for its folder to go.
  wine "$INSTALL/uninstall.exe" "$@" >/dev/null 2>&1 || true
  timeout 60 wineserver -w || return 1
  test ! -e "$INSTALL"
}

# A silent install; a failure says its exit code instead of ending the test
# without a word.
install() {
  local rc=0
  wine "$SETUP" /S >/dev/null 2>&1 || rc=$?
  [ "$rc" -eq 0 ] || echo "setup /S exited $rc" >&2
  return "$rc"
}

rm -rf "$INSTALL" "$DATA" "$CACHE" "$MENU"
wine reg delete "$KEY" /f >/dev/null 2>&1 || true

# A fresh silent install.
check "setup /S finished" install
check "pennark.exe installed" cmp -s "$INSTALL/pennark.exe" "$BUILD/pennark.exe"
check "WebView2Loader.dll beside it" cmp -s "$INSTALL/WebView2Loader.dll" "$BUILD/WebView2Loader.dll"
check "uninstaller written" test -f "$INSTALL/uninstall.exe"
check "Start menu entry" test -f "$MENU"
# reg export writes UTF-16, the console would not carry the name.
registry_text() {
  local file
  file=$(mktemp --suffix=.reg)
  wine reg export "$KEY" "$(winepath -w "$file")" /y >/dev/null 2>&1 || true
  iconv -f UTF-16 -t UTF-8 "$file" 2>/dev/null || true
  rm -f "$file"
}
entry=$(registry_text)
check "uninstall entry names the program" grep -q '"DisplayName"="墨舟"' <<<"$entry"
check "uninstall entry carries the version" grep -q "\"DisplayVersion\"=\"$VERSION\"" <<<"$entry"
# "Open with" for PDFs and images, without taking over their default program.
classes_text() {
  local file
  file=$(mktemp --suffix=.reg)
  wine reg export 'HKCU\Software\Classes' "$(winepath -w "$file")" /y >/dev/null 2>&1 || true
  iconv -f UTF-16 -t UTF-8 "$file" 2>/dev/null | tr -d '\r' || true
  rm -f "$file"
}
# The values of one key of the export: the lines after its header, up to the next blank one.
key_values() {
  WANT="[HKEY_CURRENT_USER\\Software\\Classes\\$1]" awk '$0 == ENVIRON["WANT"] { on = 1; next } /^$/ { on = 0 } on' <<<"$2"
}
classes=$(classes_text)
for ext in pdf png jpg jpeg webp; do
  check ".$ext offers the program under Open with" grep -qF '"Pennark.Document"' <<<"$(key_values ".$ext\\OpenWithProgids" "$classes")"
done
check "the open command passes the file" grep -qF 'pennark.exe\" \"%1\"' <<<"$(key_values 'Pennark.Document\shell\open\command' "$classes")"
check ".pdf keeps its default program" bash -c '! grep -q Pennark <<<"$1"' _ "$(key_values .pdf "$classes")"
# The version resource holds its texts in UTF-16.
check "pennark.exe carries the version" bash -c "strings -el '$INSTALL/pennark.exe' | grep -qx '$VERSION'"

# The user's data, and an older program that is still running.
mkdir -p "$DATA/webui" "$CACHE/update"
echo "ink" >"$DATA/webui/keep.txt"
echo "setup" >"$CACHE/update/Pennark-setup.exe"
echo "old program" >"$INSTALL/pennark.exe"
wine "$HELPER" hold 4 >/dev/null 2>&1 &
holder=$!
wine "$HELPER" wait 10 >/dev/null 2>&1
start=$(date +%s%N)
wine "$SETUP" /S /UPDATE >/dev/null 2>&1
waited=$((($(date +%s%N) - start) / 1000000))
# Waiting means the holder has ended by the time setup returns (its Unix
# process is given half a second to go once its mutex is free); a fixed time
# would depend on how slowly Wine starts here.
holder_running() {
  local state
  state=$(ps -o stat= -p "$holder" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}
for _ in $(seq 5); do holder_running || break; sleep 0.1; done
holder_left=no
holder_running && holder_left=yes
wait "$holder" || true
check "/UPDATE waited for the running program (returned after ${waited} ms)" test "$holder_left" = no
check "/UPDATE replaced the program" cmp -s "$INSTALL/pennark.exe" "$BUILD/pennark.exe"
check "/UPDATE kept the data folder" grep -q ink "$DATA/webui/keep.txt"
check "/UPDATE kept the cache folder" test -f "$CACHE/update/Pennark-setup.exe"
check "/UPDATE without /R started nothing" wine "$HELPER" gone 1

# /R starts the program again: it takes its mutex (then fails for want of
# the WebView2 runtime, which Wine lacks, and is ended here).
wine "$SETUP" /S /UPDATE /R >/dev/null 2>&1
check "/R started the program" wine "$HELPER" wait 20
wine taskkill /f /im pennark.exe >/dev/null 2>&1 || true
check "the started program ended" wine "$HELPER" gone 20

check "uninstall finished" uninstall_and_wait /S
check "uninstall removed the program folder" test ! -e "$INSTALL"
check "uninstall removed the Start menu entry" test ! -e "$MENU"
check "uninstall removed the uninstall entry" bash -c "! wine reg query '$KEY' >/dev/null 2>&1"
check "uninstall kept the data" grep -q ink "$DATA/webui/keep.txt"
check "uninstall removed the file types" bash -c '! grep -q Pennark.Document <<<"$1"' _ "$(classes_text)"

# Installed again for the next uninstall: once more, after the prefix has
# settled, if Wine fails to start it right after the uninstaller.
install || { timeout 60 wineserver -w || true; check "setup /S again finished" install; }
check "uninstall /DELETEDATA finished" uninstall_and_wait /S /DELETEDATA
check "uninstall /DELETEDATA removed the data" test ! -e "$DATA"
check "uninstall /DELETEDATA removed the cache" test ! -e "$CACHE"

if [ "$failures" -gt 0 ]; then
  echo "installer_test: $failures checks failed"
  exit 1
fi
echo "installer_test: all checks passed"
