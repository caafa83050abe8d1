#!/usr/bin/env bash
# Signs an update manifest: writes MANIFEST.sig, the base64 text of the
# Ed25519 signature over the file's exact bytes. Publish it beside the
# manifest, at the manifest's URL followed by ".sig"; any later edit of the
# manifest needs a new signature.
#   tools/update-sign.sh MANIFEST PRIVATE_KEY.pem
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: tools/update-sign.sh MANIFEST PRIVATE_KEY.pem" >&2
  exit 2
fi
manifest=$1
key=$2
signature=$(mktemp)
trap 'rm -f "$signature" "$signature.pub" "$signature.raw"' EXIT
openssl pkeyutl -sign -inkey "$key" -rawin -in "$manifest" -out "$signature"
base64 -w0 "$signature" >"$manifest.sig"
echo >>"$manifest.sig"
# The public half checks what was just written.
openssl pkey -in "$key" -pubout -out "$signature.pub"
openssl base64 -d -A -in "$manifest.sig" -out "$signature.raw"
openssl pkeyutl -verify -pubin -inkey "$signature.pub" -rawin -in "$manifest" -sigfile "$signature.raw" >/dev/null
echo "signed: $manifest.sig"
