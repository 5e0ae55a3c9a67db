#!/usr/bin/env bash
# Builds the Windows installer (an MSI for one user, no administrator) from
# the staged release:
#   scripts/pack-msi.sh OUT.msi STAGE VERSION ACTIONS.dll
# STAGE holds what the zip holds (both exes, README.txt, licenses/);
# ACTIONS.dll is the installer's custom actions (internal/installer/). The
# package is packaging/windows/tovrik-agent.wxs, built by wixl.
# The same inputs give the same bytes wherever and whenever it runs (wixl
# itself writes the clock's time, a random package code and each file's
# time): every input is dated SOURCE_DATE_EPOCH (required), wixl runs under
# faketime with the clock stopped at that moment, and msibuild sets the
# package code, derived from the inputs. The product code is derived from the version: a rebuild
# of a version is the same product, a new version a new one, which the
# upgrade needs.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 4 ] || { echo "usage: scripts/pack-msi.sh OUT.msi STAGE VERSION ACTIONS.dll" >&2; exit 2; }
out=$1 stage=$2 version=$3 dll=$4
log() { echo "pack-msi: $*" >&2; }
[ -n "${SOURCE_DATE_EPOCH:-}" ] || { log "SOURCE_DATE_EPOCH is not set"; exit 1; }
for tool in wixl msibuild faketime; do
  command -v $tool >/dev/null || { log "$tool missing (scripts/setup.sh installs it)"; exit 1; }
done
# Windows Installer's own version form: three numbers.
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
  { log "$version is not a version Windows Installer can compare (MAJOR.MINOR.PATCH)"; exit 1; }

wxs=packaging/windows/tovrik-agent.wxs
work=$(mktemp -d "${TMPDIR:-/tmp}/pack-msi.XXXXXX")
trap 'rm -rf "$work"' EXIT
# wixl takes sources relative to the .wxs only.
cp -r "$stage/." "$work/"
cp "$wxs" packaging/windows/tovrik-agent.ico "$work/"
cp "$dll" "$work/tovrik-installer-actions.dll"
find "$work" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

upgrade=$(grep -o 'UpgradeCode="[^"]*"' "$wxs" | cut -d'"' -f2)
inputs=$(cd "$work" && find . -type f | LC_ALL=C sort | xargs sha256sum | sha256sum | cut -c1-64)
uuid5() { python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2])).upper())' "$upgrade" "$1"; }
product=$(uuid5 "product $version")
package=$(uuid5 "package $version $inputs")
when=$(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')
(cd "$work" && TZ=UTC faketime -f "$when" wixl -a x64 -D Version="$version" -D ProductCode="{$product}" \
   -o agent.msi tovrik-agent.wxs) >&2
# The summary as wixl wrote it (its dates kept), with this package code.
(cd "$work" && TZ=UTC faketime -f "$when" msibuild agent.msi -s "Tovrik agent $version" "Tovrik" "x64;1033" "{$package}") >&2
mv -f "$work/agent.msi" "$out"
log "$(basename "$out"): product {$product}, package {$package}"
