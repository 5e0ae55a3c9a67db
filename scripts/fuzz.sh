#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan, in
# build-fuzz/) and, for each target named on the command line (all of them
# by default): replays its checked-in corpus fuzz/corpus/<target>, then
# fuzzes it for TOVRIK_FUZZ_SECONDS seconds (10 by default).
#   TOVRIK_FUZZ_FLAGS  more libFuzzer flags, e.g. "-jobs=2 -workers=2"
# Inputs that find new code are kept in build-fuzz/corpus/<target> between
# runs; a crashing input is written to build-fuzz/crashes/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

all=(dns ws first_packet pairing_packet pair_request utf8 host_port flags keyfile)
targets=("${@:-${all[@]}}")
seconds="${TOVRIK_FUZZ_SECONDS:-10}"

. scripts/setup.sh
tovrik_ccache
cmake -S . -B build-fuzz -G Ninja -DTOVRIK_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug "${TOVRIK_LAUNCHER[@]}" >/dev/null
cmake --build build-fuzz --target "${targets[@]/#/fuzz_}"
mkdir -p build-fuzz/crashes build-fuzz/logs

for t in "${targets[@]}"; do
  bin="build-fuzz/bin/$t" seeds="fuzz/corpus/$t" work="build-fuzz/corpus/$t"
  log="build-fuzz/logs/$t.log"
  mkdir -p "$work"
  extra=()
  [ "$t" = dns ] && extra+=(-max_len=1500)  # one UDP datagram
  # Every checked-in input once, then fuzzing from them and the kept inputs.
  if ! "$bin" -runs=0 "$seeds" >"$log" 2>&1 ||
     ! "$bin" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
         -artifact_prefix="build-fuzz/crashes/$t-" "${extra[@]}" ${TOVRIK_FUZZ_FLAGS:-} \
         "$work" "$seeds" >>"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzz: $t failed (log: $log)" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
  echo "fuzz: $t ok, ${runs:-?} runs in ${seconds}s, $cov, corpus $(ls "$work" | wc -l) kept + $(ls "$seeds" | wc -l) seeds"
done
