#!/usr/bin/env bash
# Installs what the build needs, builds a release binary and starts the agent
# with the given flags: ./run.sh [-port N] [-origin URL]... [-key PATH]
set -euo pipefail
cd "$(dirname "$0")"
. scripts/setup.sh
tovrik_setup
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVRIK_TESTS=OFF -DTOVRIK_BENCH=OFF >/dev/null
cmake --build build --target tovrik-agent
exec ./build/tovrik-agent "$@"
