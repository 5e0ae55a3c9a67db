#!/usr/bin/env bash
# Runs a Windows program under Wine, headless: scripts/wine-run.sh PROGRAM.exe [ARGS...]
#
# The first call boots a template Wine prefix in $TOVRIK_CACHE (default
# ~/.cache/tovrik). Each run then gets a prefix of its own, a hard-linked copy
# of the template that takes a moment to make:
# - WINEPREFIX set by the caller: that directory (copied from the template if
#   it does not exist yet), kept afterwards; the program replaces this script,
#   so signals sent to this process reach it (SIGINT arrives as Ctrl+C).
# - WINEPREFIX unset: a temporary prefix, removed with its wineserver after
#   the program ends (ctest runs the Windows unit tests this way).
# Wine makes the program's sockets in the prefix's wineserver, so a prefix
# must be first used in the network namespace its program should live in.
set -euo pipefail
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || { echo "wine-run: $wine missing (apt-get install wine64)" >&2; exit 127; }
export WINEDEBUG=-all
# No Mono or Gecko installers: the agent needs neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
cache=${TOVRIK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tovrik}
template=$cache/wine-template
mkdir -p "$cache"

# Boots the template once; concurrent callers wait for the first.
(
  flock 9
  if [ ! -f "$template/.booted" ]; then
    rm -rf "$template"
    # Its wineserver ends before anyone copies the template, so none is
    # left behind in the caller's network namespace.
    WINEPREFIX=$template wineboot -i >/dev/null 2>&1 || true
    WINEPREFIX=$template wineserver -w 2>/dev/null || true
    [ -f "$template/system.reg" ] || { echo "wine-run: could not boot a Wine prefix" >&2; exit 1; }
    touch "$template/.booted"
  fi
) 9>"$cache/wine-template.lock"

make_prefix() {
  mkdir -p "$(dirname "$1")"
  cp -al "$template" "$1"
  rm -f "$1/.booted"
  # Registry files are rewritten in place by Wine: give the copy its own.
  for f in system.reg user.reg userdef.reg; do
    [ -f "$1/$f" ] && cp --remove-destination "$template/$f" "$1/$f"
  done
}

if [ -n "${WINEPREFIX:-}" ]; then
  [ -d "$WINEPREFIX" ] || make_prefix "$WINEPREFIX"
  exec "$wine" "$@"
fi

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/wine-run.XXXXXX")/prefix
export WINEPREFIX
make_prefix "$WINEPREFIX"
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$(dirname "$WINEPREFIX")"
}
trap cleanup EXIT
status=0
"$wine" "$@" || status=$?
exit $status
