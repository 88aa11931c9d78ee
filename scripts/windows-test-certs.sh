#!/usr/bin/env bash
# Makes a throw-away certificate authority and two code-signing certificates issued by it, for the
# Windows checks only (scripts/test-windows.sh):
#   scripts/windows-test-certs.sh DIR PUBLISHER OTHER
# PUBLISHER and OTHER are subjects as openssl's -subj takes them ("/O=.../CN=..."). Writes into
# DIR: ca.pem and ca.cer (the root, PEM and DER), ours.pfx (PUBLISHER's certificate, key and the
# root) and other.pfx (OTHER's). The PKCS#12 files take their password from ELVO_SIGN_PASSWORD.
# Nothing here is worth keeping: the keys live two days and the folder should go with the run.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 DIR PUBLISHER OTHER" >&2
  exit 2
fi
dir=$1
mkdir -p "$dir"
chmod 700 "$dir"
export ELVO_SIGN_PASSWORD=${ELVO_SIGN_PASSWORD:-}

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -keyout "$dir/ca.key" -out "$dir/ca.pem" \
  -subj "/O=ElvoDental Connect Test/CN=ElvoDental Connect Throw-away Root" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl x509 -in "$dir/ca.pem" -outform DER -out "$dir/ca.cer"

printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" "extendedKeyUsage=codeSigning" \
  "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid" >"$dir/codesign.ext"
issue() {  # name subject
  openssl req -newkey rsa:2048 -nodes -sha256 -keyout "$dir/$1.key" -out "$dir/$1.csr" -subj "$2" 2>/dev/null
  openssl x509 -req -sha256 -days 2 -in "$dir/$1.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -extfile "$dir/codesign.ext" -out "$dir/$1.pem" 2>/dev/null
  openssl pkcs12 -export -in "$dir/$1.pem" -inkey "$dir/$1.key" -certfile "$dir/ca.pem" -out "$dir/$1.pfx" \
    -passout env:ELVO_SIGN_PASSWORD
}
issue ours "$2"
issue other "$3"
rm -f "$dir"/*.csr "$dir"/*.key.tmp
