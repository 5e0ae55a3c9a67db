#!/usr/bin/env bash
# Compiles every product source file for Windows x86-64 with MinGW-w64,
# syntax only: Debian has no Windows builds of OpenSSL and libsodium to link
# against, but their headers are portable. This keeps POSIX-only calls from
# escaping the platform layer. Usage: scripts/windows_check.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-windows-check}
cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || { echo "windows check: $cxx missing" >&2; exit 1; }
inc="$out/include"
mkdir -p "$inc/openssl" "$out/generated"
# Library headers from the Debian packages; OpenSSL's two generated headers
# live in the multiarch directory.
ln -sfn /usr/include/boost "$inc/boost"
ln -sfn /usr/include/sodium "$inc/sodium"
ln -sfn /usr/include/sodium.h "$inc/sodium.h"
for h in /usr/include/openssl/*.h /usr/include/x86_64-linux-gnu/openssl/*.h; do
  ln -sfn "$h" "$inc/openssl/$(basename "$h")"
done
printf '#pragma once\ninline constexpr const char* kVersionFallback = "1.2.0\\n";\n' \
  > "$out/generated/version_fallback.hpp"
fail=0
count=0
while IFS= read -r f; do
  count=$((count + 1))
  if ! "$cxx" -std=c++20 -fsyntax-only -Wall -D_WIN32_WINNT=0x0A00 -DWIN32_LEAN_AND_MEAN \
      -DBOOST_ASIO_NO_DEPRECATED \
      -DTOVRIK_VERSION='"1.2.0"' -DTOVRIK_WEB_DOMAIN='"tovrik.app"' \
      -Iinternal -I"$inc" -I"$out/generated" "$f" 2> "$out/last.err"; then
    echo "windows check: $f does not compile for Windows:" >&2
    head -20 "$out/last.err" >&2
    fail=1
  fi
done < <(ls main.cpp; find internal -name '*.cpp' ! -name '*_test.cpp' ! -name '*_fuzz.cpp' \
           ! -name 'platform_posix.cpp' ! -path '*/testing/*' | sort)
echo "windows check: $count files, $([ $fail = 0 ] && echo ok || echo FAILED)"
exit $fail
