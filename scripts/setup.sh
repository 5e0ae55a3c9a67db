# Sourced by run.sh, test.sh and scripts/build-windows.sh: installs the Debian
# packages the build needs when they are missing. Pass "windows" to add the
# Windows cross-build, "test" to add that and everything the tests use.
tovrik_setup() {
  local want=(build-essential cmake ninja-build pkg-config ccache libboost1.81-dev libssl-dev
              libsodium-dev libgtest-dev)
  if [ "${1:-}" = windows ] || [ "${1:-}" = test ]; then
    # MinGW-w64, and what builds OpenSSL and libsodium from Debian's sources.
    want+=(g++-mingw-w64-x86-64-posix dpkg-dev autoconf automake libtool)
  fi
  if [ "${1:-}" = test ]; then
    # BoringSSL (peer crypto for interoperability tests), a real mDNS responder,
    # a reference WebSocket relay for benchmarks, namespaces and nftables (a
    # vanishing or lossy phone), clang for fuzzing, a headless browser for the
    # end-to-end page test, Wine for the Windows exe.
    want+=(android-libboringssl-dev python3-zeroconf websockify iproute2 nftables clang
           libclang-rt-14-dev chromium chromium-driver wine64 wine)
    want+=(firefox-esr)  # the browser test's second engine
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

# Puts ccache in front of the compilers when it is there: sets the CMake
# flags in TOVRIK_LAUNCHER. Its cache lives outside the work tree
# (~/.cache/ccache), and paths count relative to the checkout, so a fresh
# clone elsewhere reuses what an earlier build compiled.
tovrik_ccache() {
  TOVRIK_LAUNCHER=()
  command -v ccache >/dev/null || return 0
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
  TOVRIK_LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
}
