#!/usr/bin/env bash
# Installs what the build needs, builds a release binary and starts the agent
# with the given flags: ./run.sh [-port N] [-origin URL]... [-key PATH]
#
# Run through sudo, it installs packages as root but builds where the user
# who called it can (in build/ when that user may write there) and starts
# the agent as that user: an agent of root serves only root's programs, and
# the browser is the user's.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/setup.sh
tovrik_setup

user=""
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  user=$SUDO_USER
fi
as_user=()
if [ -n "$user" ]; then
  home=$(getent passwd "$user" | cut -d: -f6)
  as_user=(env HOME="$home" USER="$user" LOGNAME="$user"
           setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups --)
fi

# The build runs as that user when the user may write build/ (or make it
# here): the tree is then theirs, and nothing in it becomes root's. Otherwise
# root builds, with files anyone may read and run but only root may change.
builder=()
if [ -n "$user" ] && "${as_user[@]}" test -w "$([ -d build ] && echo build || echo .)"; then
  builder=("${as_user[@]}")
fi
umask 022
"${builder[@]}" cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVRIK_TESTS=OFF \
  -DTOVRIK_BENCH=OFF >/dev/null
"${builder[@]}" cmake --build build --target tovrik-agent

if [ -n "$user" ]; then
  echo "Starting the agent as $user, not root: it serves that user's browser." >&2
fi
exec "${as_user[@]}" ./build/tovrik-agent "$@"
