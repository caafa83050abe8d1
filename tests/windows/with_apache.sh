#!/usr/bin/env bash
# Runs a Windows test program under Wine against a local Apache, over HTTP
# and over HTTPS with a certificate for localhost from a test CA that the
# system does not trust. The test learns the addresses and the CA from
# PENNARK_TEST_HTTP, PENNARK_TEST_HTTPS and PENNARK_TEST_CA (a Windows path).
#   with_apache.sh PROGRAM.exe   (WINEPREFIX set by the caller)
set -euo pipefail
PROGRAM=$1
export WINEDEBUG=${WINEDEBUG:--all}

work=$(mktemp -d)
apache=
cleanup() {
  if [ -n "$apache" ]; then kill "$apache" 2>/dev/null || true; wait "$apache" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# Apache drops to www-data when started as root; it must reach the files.
chmod 755 "$work"
mkdir -p "$work/www"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

{
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 \
    -subj "/CN=Pennark test CA" -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  openssl req -newkey rsa:2048 -nodes -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=localhost"
  printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' >"$work/server.ext"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -out "$work/server.pem" -days 2 -extfile "$work/server.ext"
  openssl x509 -in "$work/ca.pem" -outform DER -out "$work/ca.der"
} >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log" >&2; exit 1; }

printf '墨舟 over the wire\n' >"$work/www/hello.txt"
head -c $((3 << 20)) /dev/urandom >"$work/www/big.bin"

for attempt in 1 2 3 4 5; do
  http=$(free_port)
  https=$(free_port)
  [ "$http" != "$https" ] || continue
  modules=/usr/lib/apache2/modules
  {
    echo "ServerRoot $work"
    echo "ServerName localhost"
    echo "Listen 127.0.0.1:$http"
    echo "Listen 127.0.0.1:$https"
    echo "PidFile $work/httpd.pid"
    echo "ErrorLog $work/error.log"
    for module in mpm_event authz_core alias ssl socache_shmcb; do
      echo "LoadModule ${module}_module $modules/mod_$module.so"
    done
    [ "$(id -u)" -ne 0 ] || printf 'User www-data\nGroup www-data\n'
    echo "SSLSessionCache shmcb:$work/ssl_cache(512000)"
    echo "DocumentRoot $work/www"
    echo "<Directory $work/www>"
    echo "  Require all granted"
    echo "</Directory>"
    echo "Redirect 302 /old /hello.txt"
    echo "<VirtualHost 127.0.0.1:$https>"
    echo "  SSLEngine on"
    echo "  SSLCertificateFile $work/server.pem"
    echo "  SSLCertificateKeyFile $work/server.key"
    echo "</VirtualHost>"
  } >"$work/httpd.conf"
  /usr/sbin/apache2 -X -f "$work/httpd.conf" >"$work/apache.log" 2>&1 &
  apache=$!
  for _ in $(seq 100); do
    if curl -sf -o /dev/null "http://127.0.0.1:$http/hello.txt" &&
       curl -sf -o /dev/null --cacert "$work/ca.pem" "https://localhost:$https/hello.txt"; then
      break 2
    fi
    kill -0 "$apache" 2>/dev/null || break
    sleep 0.1
  done
  kill "$apache" 2>/dev/null || true
  wait "$apache" 2>/dev/null || true
  apache=
done
if [ -z "$apache" ]; then
  echo "with_apache: apache did not start" >&2
  cat "$work/apache.log" "$work/error.log" >&2 2>/dev/null || true
  exit 1
fi

export PENNARK_TEST_HTTP="http://127.0.0.1:$http/"
export PENNARK_TEST_HTTPS="https://localhost:$https/"
PENNARK_TEST_CA=$(winepath -w "$work/ca.der" 2>/dev/null)
export PENNARK_TEST_CA
wine "$PROGRAM"
