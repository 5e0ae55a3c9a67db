# Sourced by run.sh and test.sh: installs the Debian packages the build needs
# when they are missing. Pass "test" to add what the tests use.
tovrik_setup() {
  local want=(build-essential cmake ninja-build pkg-config libboost1.81-dev libssl-dev
              libsodium-dev libgtest-dev)
  if [ "${1:-}" = test ]; then
    # BoringSSL (peer crypto for interoperability tests), a real mDNS responder,
    # a reference WebSocket relay for benchmarks, namespaces, clang for fuzzing,
    # a headless browser for the end-to-end page test.
    want+=(android-libboringssl-dev python3-zeroconf websockify iproute2 clang
           libclang-rt-14-dev g++-mingw-w64-x86-64-posix chromium chromium-driver)
  fi
  local missing=()
  for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}
