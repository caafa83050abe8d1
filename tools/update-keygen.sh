#!/usr/bin/env bash
# Makes an Ed25519 key pair for signing update manifests.
#   tools/update-keygen.sh NAME   writes NAME.pem (private, keep it off the
#                                 repository and the update server) and NAME.pub
# The release build takes the public key with
#   cmake -DPENNARK_UPDATE_PUBLIC_KEY=/path/NAME.pub ...
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: tools/update-keygen.sh NAME" >&2
  exit 2
fi
name=$1
if [ -e "$name.pem" ] || [ -e "$name.pub" ]; then
  echo "update-keygen: $name.pem or $name.pub exists already; not overwriting" >&2
  exit 1
fi
(umask 077 && openssl genpkey -algorithm ed25519 -out "$name.pem")
openssl pkey -in "$name.pem" -pubout -out "$name.pub"
echo "private key: $name.pem"
echo "public key:  $name.pub"
