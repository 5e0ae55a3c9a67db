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
# A benchmark that cannot run here (sweep without root) exits 77 having
# measured nothing: the others still run, and the run fails naming it.
not_run=()
for n in "${names[@]}"; do
  bin="build-bench/bench/$n/bench_$n"
  if [ -x "$bin" ]; then
    echo "== $n"
    status=0
    "$bin" || status=$?
    if [ $status -eq 77 ]; then
      not_run+=("$n")
    elif [ $status -ne 0 ]; then
      exit $status
    fi
  fi
done
if [ ${#not_run[@]} -gt 0 ]; then
  echo "not run: ${not_run[*]}"
  exit 1
fi
