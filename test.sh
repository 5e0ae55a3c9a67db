#!/usr/bin/env bash
# Installs what the build and the tests need, builds everything under
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/setup.sh
tovrik_setup test
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVRIK_SANITIZE=ON >/dev/null
cmake --build build-test
ctest --test-dir build-test --output-on-failure

# --- Windows portability -------------------------------------------------------
# Every product source compiles for Windows x86-64 (syntax only, MinGW-w64).
scripts/windows_check.sh build-windows-check

# --- Fuzzing -------------------------------------------------------------------
# Every parser of outside input has a libFuzzer target (clang, AddressSanitizer
# and UBSan, built in build-fuzz/). Each replays its checked-in corpus under
# fuzz/corpus/ and then runs for TOVRIK_FUZZ_SECONDS seconds (10 by default).
TOVRIK_FUZZ_SECONDS="${TOVRIK_FUZZ_SECONDS:-10}" scripts/fuzz.sh
