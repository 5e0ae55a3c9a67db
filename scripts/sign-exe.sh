#!/usr/bin/env bash
# Signs Windows exes in place with Authenticode when a certificate is given:
#   scripts/sign-exe.sh FILE.exe...
# (a DLL or an MSI is signed the same way: the installer and its custom
# actions)
# Environment:
#   TOVRIK_SIGN_PFX            the code-signing certificate and key (PKCS#12)
#   TOVRIK_SIGN_PASS_FILE      a file holding its password (first line);
#                              without it the PKCS#12 must have none
#   TOVRIK_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp server (optional)
#   SOURCE_DATE_EPOCH          the signing time (scripts/build-windows.sh sets
#                              it to the commit's time)
# The signature is SHA-256 over the exe, made by Debian's osslsigncode. With
# the signing time fixed and no time-stamp server, signing the same exe with
# the same key gives the same bytes, so a signed build stays reproducible; a
# time-stamp server adds its own token, which differs at every signing.
# The password reaches osslsigncode through -readpass (a file), never on a
# command line that ps or a log would show.
# Without TOVRIK_SIGN_PFX it changes nothing and says in one line for each
# exe that it is unsigned.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: scripts/sign-exe.sh FILE.exe..." >&2; exit 2; }
log() { echo "sign-exe: $*" >&2; }

if [ -z "${TOVRIK_SIGN_PFX:-}" ]; then
  for exe in "$@"; do
    log "$(basename "$exe") is unsigned (no certificate: set TOVRIK_SIGN_PFX to sign)"
  done
  exit 0
fi
[ -f "$TOVRIK_SIGN_PFX" ] || { log "TOVRIK_SIGN_PFX: $TOVRIK_SIGN_PFX: no such file"; exit 1; }
command -v osslsigncode >/dev/null || { log "osslsigncode missing (apt-get install osslsigncode)"; exit 1; }
[ -n "${SOURCE_DATE_EPOCH:-}" ] || { log "SOURCE_DATE_EPOCH is not set"; exit 1; }

args=(sign -pkcs12 "$TOVRIK_SIGN_PFX" -h sha256 -n "Tovrik agent" -time "$SOURCE_DATE_EPOCH")
if [ -n "${TOVRIK_SIGN_PASS_FILE:-}" ]; then
  [ -r "$TOVRIK_SIGN_PASS_FILE" ] || { log "TOVRIK_SIGN_PASS_FILE: cannot read $TOVRIK_SIGN_PASS_FILE"; exit 1; }
  args+=(-readpass "$TOVRIK_SIGN_PASS_FILE")
fi
if [ -n "${TOVRIK_SIGN_TIMESTAMP_URL:-}" ]; then
  args+=(-ts "$TOVRIK_SIGN_TIMESTAMP_URL")
fi

for exe in "$@"; do
  signed=$exe.signed
  rm -f "$signed"
  if ! out=$(osslsigncode "${args[@]}" -in "$exe" -out "$signed" 2>&1); then
    rm -f "$signed"
    printf '%s\n' "$out" >&2
    log "signing $exe failed"
    exit 1
  fi
  mv -f "$signed" "$exe"
  log "signed $(basename "$exe") with $(basename "$TOVRIK_SIGN_PFX") (SHA-256${TOVRIK_SIGN_TIMESTAMP_URL:+, time-stamped by $TOVRIK_SIGN_TIMESTAMP_URL})"
done
