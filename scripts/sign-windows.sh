#!/usr/bin/env bash
# Signs Windows programs with Authenticode (osslsigncode), SHA-256 digests, in place:
#   scripts/sign-windows.sh FILE...
#   scripts/sign-windows.sh --if-configured FILE...   (the build's step: without ELVO_SIGN_PFX it
#                                                      only says that the files stay unsigned)
# Settings, from the environment:
#   ELVO_SIGN_PFX            the PKCS#12 file with the code-signing certificate, its private key and
#                            the certificates between it and the root (required)
#   ELVO_SIGN_PASSWORD       the PKCS#12 file's password (may be empty); it is handed to
#                            osslsigncode through a pipe, never on a command line
#   ELVO_SIGN_TIMESTAMP_URL  an RFC 3161 timestamp server; when set the signature is timestamped, so
#                            it stays valid after the certificate expires (every release should be)
# A file that is already signed gets the new signature in place of the old one. Each file is
# signed into a temporary file beside it and only then put in its place, so a failure never leaves
# a half-written program.
set -euo pipefail

log() { echo "sign-windows: $*" >&2; }

if_configured=0
if [ "${1:-}" = "--if-configured" ]; then
  if_configured=1
  shift
fi
if [ $# -eq 0 ]; then
  log "usage: $0 [--if-configured] FILE..."
  exit 2
fi

if [ -z "${ELVO_SIGN_PFX:-}" ]; then
  if ((if_configured)); then
    for f in "$@"; do log "$(basename "$f") is UNSIGNED (ELVO_SIGN_PFX is not set)"; done
    exit 0
  fi
  log "ELVO_SIGN_PFX is not set: name the PKCS#12 file with the code-signing certificate and key"
  exit 2
fi
if [ ! -r "$ELVO_SIGN_PFX" ]; then
  log "cannot read ELVO_SIGN_PFX ($ELVO_SIGN_PFX)"
  exit 1
fi
if ! command -v osslsigncode >/dev/null; then
  log "osslsigncode is not installed (Debian: apt-get install osslsigncode)"
  exit 1
fi

for f in "$@"; do
  if [ ! -f "$f" ]; then
    log "no such file: $f"
    exit 1
  fi
  tmp="$f.signing"
  unsigned="$f.unsigned"
  rm -f "$tmp" "$unsigned"
  src=$f
  # osslsigncode signs only unsigned files: an earlier signature is taken off first.
  if osslsigncode extract-signature -in "$f" -out /dev/null >/dev/null 2>&1; then
    osslsigncode remove-signature -in "$f" -out "$unsigned" >/dev/null
    src=$unsigned
  fi
  args=(sign -pkcs12 "$ELVO_SIGN_PFX" -readpass /dev/stdin -h sha256 -n "ElvoDental Connect")
  if [ -n "${ELVO_SIGN_TIMESTAMP_URL:-}" ]; then args+=(-ts "$ELVO_SIGN_TIMESTAMP_URL"); fi
  if ! out=$(printf '%s' "${ELVO_SIGN_PASSWORD:-}" | osslsigncode "${args[@]}" -in "$src" -out "$tmp" 2>&1); then
    rm -f "$tmp" "$unsigned"
    log "signing $f failed:"
    sed 's/^/  /' <<<"$out" >&2
    exit 1
  fi
  mv -f "$tmp" "$f"
  rm -f "$unsigned"
  log "signed $f$([ -n "${ELVO_SIGN_TIMESTAMP_URL:-}" ] && echo ", timestamped by $ELVO_SIGN_TIMESTAMP_URL" || echo " (no timestamp: ELVO_SIGN_TIMESTAMP_URL is not set)")"
done
