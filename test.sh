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

# --- Fuzzing the DNS decoder --------------------------------------------------
# The mDNS decoder reads packets from any host on the link. A separate clang
# build (libFuzzer + AddressSanitizer + UBSan) runs it for a bounded time; the
# corpus stays in build-fuzz/ between runs.
mkdir -p build-fuzz/dns-corpus
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Iinternal internal/mdns/dns_fuzz.cpp internal/mdns/dns.cpp internal/common/error.cpp \
  -o build-fuzz/dns_fuzz
./build-fuzz/dns_fuzz -max_total_time="${TOVRIK_FUZZ_SECONDS:-30}" -max_len=1500 \
  -print_final_stats=1 build-fuzz/dns-corpus
