#!/usr/bin/env bash
# Builds the agent and a set of tests under ThreadSanitizer (in build-tsan/)
# and runs them. The in-process tests run the
# agent's io_context on one thread and their clients on another, and the soak
# test runs the agent binary itself under TSan. The agent serves its
# connections on worker threads; workers_test opens and closes many relays
# at once beside the agent thread's own work and stops in the middle. Any
# report fails the run.
#   scripts/tsan.sh                 the default set below
#   scripts/tsan.sh soak_test ...   only the tests named
set -euo pipefail
cd "$(dirname "$0")/.."

all=(soak_test server_test connect_test workers_test pair_handler_test qr_handler_test qrpair_test
     relay_test pairing_test)
tests=("${@:-${all[@]}}")

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVRIK_TSAN=ON \
  -DTOVRIK_SANITIZE=OFF -DTOVRIK_BENCH=OFF >/dev/null
cmake --build build-tsan --target tovrik-agent "${tests[@]}"
# halt_on_error: the first report ends the test with a failure.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
regex="^($(IFS='|'; echo "${tests[*]}"))\$"
ctest --test-dir build-tsan -R "$regex" --output-on-failure
