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
