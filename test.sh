#!/usr/bin/env bash
# Installs what the build and the tests need, builds everything under
# AddressSanitizer and UndefinedBehaviorSanitizer, cross-builds the Windows
# exe, and runs every test: on Linux, against the exe under Wine, and the
# Windows unit tests under Wine.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/setup.sh
tovrik_setup test
tovrik_ccache

# --- Windows -------------------------------------------------------------------
# The release exe and the zip (scripts/build-windows.sh), with the unit tests
# built for Windows beside it.
exe=$(scripts/build-windows.sh --tests | tail -n 1)
# The next version's release, for the installer test to upgrade to: only
# what names the version compiles again, the rest comes from ccache.
next=$(awk -F. '{print $1 "." $2 "." $3 + 1}' VERSION)
scripts/build-windows.sh --version "$next" >/dev/null
next_msi=$PWD/build-windows-$next/dist/tovrik-agent-$next-windows-x86_64.msi

# --- Linux, and the end-to-end tests against both builds ---------------------
# The release test validates the bill of materials against these schemas.
schemas=$(tovrik_cyclonedx_schemas)
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVRIK_SANITIZE=ON \
  "${TOVRIK_LAUNCHER[@]}" -DTOVRIK_WINDOWS_EXE="$PWD/$exe" -DTOVRIK_SCHEMA_DIR="$schemas" \
  -DTOVRIK_NEXT_MSI="$next_msi" >/dev/null
cmake --build build-test
# Root with ip and nft can build the namespace labs: here a test that cannot
# build its lab fails instead of skipping (tests/support/skip.hpp).
if [ "$(id -u)" = 0 ] && [ -x /usr/sbin/ip ] && [ -x /usr/sbin/nft ]; then
  export TOVRIK_LAB=required
  labs="required (root, with ip and nft)"
else
  labs="may skip (needs root, ip and nft)"
fi
# What ctest lists as skipped, each test with its reason; a failed run shows
# its skips too before test.sh stops.
status=0
ctest --test-dir build-test --output-on-failure || status=$?
[ $status -eq 0 ] || { scripts/skips.py build-test || true; exit $status; }

# --- Windows unit tests under Wine ---------------------------------------------
# One Wine prefix for them all, its wineserver kept up between the tests.
wine_dir=$(mktemp -d)
export WINEPREFIX=$wine_dir/prefix
trap 'wineserver -k 2>/dev/null || true; rm -rf "$wine_dir"' EXIT
scripts/wine-run.sh cmd /c exit   # makes the prefix
wineserver -w                     # its first server gone, start one that stays
wineserver -p
# Wine's own background services start with the first program; start them
# now, so that none holds a test's output open for ctest.
scripts/wine-run.sh cmd /c exit >/dev/null 2>&1
ctest --test-dir build-windows --output-on-failure || status=$?
wineserver -k 2>/dev/null || true
unset WINEPREFIX
[ $status -eq 0 ] || { scripts/skips.py build-test build-windows || true; exit $status; }

# --- The release is reproducible -------------------------------------------------
# The commit built again in a fresh clone elsewhere, ccache off, must give the
# same dist/ (about 3 minutes on 2 cores). It builds the commit, so it needs
# the tracked files committed; with changes it is skipped.
if [ -z "$(git status --porcelain --untracked-files=no 2>/dev/null)" ] && git rev-parse HEAD >/dev/null 2>&1; then
  scripts/check-reproducible.sh
else
  echo "check-reproducible: skipped (uncommitted changes, or not a git checkout)"
fi

# --- Fuzzing -------------------------------------------------------------------
# Every parser of outside input has a libFuzzer target (clang, AddressSanitizer
# and UBSan, built in build-fuzz/). Each replays its checked-in corpus under
# fuzz/corpus/ and then runs for TOVRIK_FUZZ_SECONDS seconds (10 by default).
TOVRIK_FUZZ_SECONDS="${TOVRIK_FUZZ_SECONDS:-10}" scripts/fuzz.sh

# --- Summary -------------------------------------------------------------------
# Every test that did not run, and why (README: "What stays on paper").
echo "== skipped tests (namespace labs: $labs)"
scripts/skips.py build-test build-windows
