#!/usr/bin/env bash
# Builds a release build and runs every benchmark (or the ones named):
#   bench/run.sh [startup|relay|cores|pair|sweep|owner]...
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh
tovrik_setup test
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVRIK_TESTS=OFF -DTOVRIK_BENCH=ON >/dev/null
cmake --build build-bench
names=("$@")
[ ${#names[@]} -eq 0 ] && names=(startup relay cores pair sweep owner)
for n in "${names[@]}"; do
  bin="build-bench/bench/$n/bench_$n"
  if [ -x "$bin" ]; then
    echo "== $n"
    "$bin"
  fi
done
