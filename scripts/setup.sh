# Sourced by run.sh, test.sh and scripts/build-windows.sh: installs the Debian
# packages the build needs when they are missing. Pass "windows" to add the
# Windows cross-build, "test" to add that and everything the tests use.
tovrik_setup() {
  local want=(build-essential cmake ninja-build pkg-config ccache libboost1.81-dev libssl-dev
              libsodium-dev libgtest-dev)
  if [ "${1:-}" = windows ] || [ "${1:-}" = test ]; then
    # MinGW-w64, and what builds OpenSSL and libsodium from Debian's sources.
    want+=(g++-mingw-w64-x86-64-posix dpkg-dev autoconf automake libtool)
    # The release: Python packs the zip and writes the bill of materials,
    # osslsigncode signs when a certificate is given; wixl builds the
    # installer (MSI), msibuild (msitools) sets its package code, faketime
    # fixes the dates wixl writes.
    want+=(python3 osslsigncode wixl msitools faketime)
  fi
  if [ "${1:-}" = test ]; then
    # BoringSSL (peer crypto for interoperability tests), a real mDNS responder,
    # a reference WebSocket relay for benchmarks, namespaces and nftables (a
    # vanishing or lossy phone), clang for fuzzing, a headless browser for the
    # end-to-end page test, Wine for the Windows exe.
    want+=(android-libboringssl-dev python3-zeroconf websockify iproute2 nftables clang
           libclang-rt-14-dev chromium chromium-driver wine64 wine)
    want+=(firefox-esr)  # the browser test's second engine
    # The windowless agent under Wine: a virtual X server for Wine's desktop
    # and its notification area, and the screenshot (xwd, then PNG).
    want+=(xvfb x11-apps netpbm)
    # The release test: reads the exe's resources, validates the bill of
    # materials against its JSON schema (the schema files come from npm;
    # rfc3987 lets the validator check the form of references).
    want+=(python3-pefile python3-jsonschema python3-rfc3987)
    command -v npm >/dev/null || want+=(npm)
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

# Installs the CycloneDX JSON schemas that the release test validates the
# bill of materials against: the npm package pinned in
# tests/release/package-lock.json, once, into the cache ($TOVRIK_CACHE,
# default ~/.cache/tovrik). Prints the folder that holds the schemas.
tovrik_cyclonedx_schemas() {
  local cache=${TOVRIK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tovrik}
  local dir=$cache/npm-cyclonedx lock=tests/release/package-lock.json
  local want
  want=$(sha256sum tests/release/package.json "$lock" | sha256sum | cut -c1-64)
  if [ "$(cat "$dir/stamp" 2>/dev/null)" != "$want" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    cp tests/release/package.json "$lock" "$dir/"
    (cd "$dir" && npm ci --ignore-scripts --omit=peer --no-audit --no-fund >&2)
    echo "$want" > "$dir/stamp"
  fi
  echo "$dir/node_modules/@cyclonedx/cyclonedx-library/res/schema"
}
