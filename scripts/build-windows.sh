#!/usr/bin/env bash
# Cross-builds the Windows x86-64 agent on Debian 12 and packs the release:
#   build-windows/tovrik-agent.exe                    (Release, static, stripped)
#   build-windows/tovrik-agent-tray.exe               the same agent without a
#                                                     console window, in the
#                                                     notification area
#   dist/tovrik-agent-VERSION-windows-x86_64.zip      both exes (signed when a
#                                                     certificate is given), the
#                                                     guide, licences, the SBOM
#   dist/tovrik-agent-VERSION-windows-x86_64.msi      the installer for one user:
#                                                     the exes, the guide and the
#                                                     licences (scripts/pack-msi.sh),
#                                                     signed when a certificate is
#                                                     given
#   dist/tovrik-agent-VERSION-windows-x86_64.cdx.json the SBOM (CycloneDX 1.6)
#   dist/SHA256SUMS                                   for sha256sum -c
# OpenSSL and libsodium are built once from Debian's own source packages
# (pinned versions, checksums verified) into a cache outside the work tree,
# $TOVRIK_CACHE (default ~/.cache/tovrik), and reused by later runs.
# The same commit gives the same bytes wherever it is built: every recorded
# time is the commit's (SOURCE_DATE_EPOCH), and no build path gets in
# (scripts/check-reproducible.sh checks it).
# Signing: see scripts/sign-exe.sh (TOVRIK_SIGN_PFX, TOVRIK_SIGN_PASS_FILE,
# TOVRIK_SIGN_TIMESTAMP_URL).
# Usage: scripts/build-windows.sh [--tests | --libs-only | --libs-dir | --version V]
#   --tests      also builds the unit tests for Windows (run under Wine by ctest)
#   --version V  builds version V instead of the VERSION file's, in
#                build-windows-V/ with its release in build-windows-V/dist/
#                (the installer test's next version, to upgrade to); never
#                for a release
#   --libs-only  only builds the libraries into the cache (when not there yet)
#   --libs-dir   prints the cache folder of the libraries this toolchain
#                builds, or would build, and exits
# The last line of output is the path of the exe.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tests=OFF
libs_only=no
libs_dir=no
override=
while [ $# -gt 0 ]; do
  case "$1" in
    --tests) tests=ON ;;
    --libs-only) libs_only=yes ;;
    --libs-dir) libs_dir=yes ;;
    --version) [ $# -ge 2 ] || { echo "build-windows: --version needs a version" >&2; exit 2; }
               override=$2; shift ;;
    *) echo "usage: scripts/build-windows.sh [--tests | --libs-only | --libs-dir | --version V]" >&2; exit 2 ;;
  esac
  shift
done

. scripts/setup.sh
tovrik_setup windows
tovrik_ccache

# Pinned source packages and the SHA-256 of their .dsc files; every other
# file is checked against the checksums the .dsc lists.
openssl_version=3.0.20-1~deb12u2
openssl_dsc_sha256=a614474a2773c23b10c0d65f4eccbcf93fdac4749afb7c26d76e1b0340154d3d
sodium_version=1.0.18-1+deb12u1
sodium_dsc_sha256=2c23c57b5a9385dab5a1916014c9b5f2cdd7dadeb8a35b28c1bfb603ce7095c4
recipe=2  # raise when the way the libraries are built changes
# Where OpenSSL looks for its configuration, engines and modules: the places
# its own Windows builds use, which only administrators can write (the
# agent loads none of them). Fixed texts, so the cache's path stays out of
# the library.
openssl_dirs=("OPENSSLDIR=C:/Program Files/Common Files/SSL"
              "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
              "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules")

host=x86_64-w64-mingw32
jobs=$(nproc)
cache=${TOVRIK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tovrik}
# What the libraries are built from and with: the pins, the recipe, and the
# installed toolchain's exact package versions (the compiler's -dumpversion
# says "12-posix" whatever Debian revision is installed). Each such set gets
# a cache folder of its own, so that after a toolchain upgrade a warm
# machine builds the libraries again, as a cold one would, and checkouts on
# different toolchains never overwrite each other's.
toolchain=$(dpkg-query -W -f='${Package}=${Version}\n' gcc-mingw-w64-x86-64-posix \
            g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev \
            mingw-w64-common | LC_ALL=C sort)
stamp="openssl=$openssl_version sodium=$sodium_version recipe=$recipe $(echo $toolchain)"
prefix=$cache/windows-x86_64-$(printf '%s' "$stamp" | sha256sum | cut -c1-16)
if [ "$libs_dir" = yes ]; then
  echo "$prefix"
  exit 0
fi

log() { echo "build-windows: $*" >&2; }

# One time for everything the release records: the commit's.
commit=
if [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
  commit=$(git -C "$root" rev-parse HEAD)
fi
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if [ -n "$commit" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
  else
    SOURCE_DATE_EPOCH=$(stat -c %Y VERSION)
    log "not a git checkout: the build is dated by the VERSION file"
  fi
fi
export SOURCE_DATE_EPOCH
if [ -n "$commit" ] && [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
  commit=$commit-dirty
fi

# Downloads a source package with a private apt configuration, so the
# system's own package lists stay as they are. Prints the .dsc path.
fetch_source() {
  local name=$1 version=$2 dsc_sha=$3
  local apt=$cache/apt src=$cache/src
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$src"
  local dsc="$src/${name}_${version#*:}.dsc"
  if [ ! -f "$dsc" ] || ! echo "$dsc_sha  $dsc" | sha256sum -c --status; then
    # Source entries for the archives the system's own lists use.
    local uris
    uris=$( (grep -h '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}';
             grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | awk '{print $2}') | sort -u)
    : > "$apt/sources.list"
    for u in $uris; do
      case "$u" in
        *debian-security*) echo "deb-src $u bookworm-security main" >> "$apt/sources.list" ;;
        *) echo "deb-src $u bookworm main" >> "$apt/sources.list"
           echo "deb-src $u bookworm-updates main" >> "$apt/sources.list" ;;
      esac
    done
    local opts=(-o "Dir::Etc::sourcelist=$apt/sources.list" -o Dir::Etc::sourceparts=/nonexistent
                -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o APT::Sandbox::User=root)
    apt-get "${opts[@]}" -qq update >&2
    (cd "$src" && apt-get "${opts[@]}" -qq source --download-only "$name=$version" >&2)
  fi
  echo "$dsc_sha  $dsc" | sha256sum -c --status || { log "$dsc: checksum mismatch"; exit 1; }
  # The files the .dsc lists, against its SHA-256 lines.
  (cd "$src" && awk '/^Checksums-Sha256:/{on=1; next} /^[^ ]/{on=0} on && NF==3 {print $1 "  " $3}' \
      "$dsc" | sha256sum -c --quiet) >&2 || { log "$name: source checksum mismatch"; exit 1; }
  echo "$dsc"
}

# Unpacks a verified source package (Debian's patches applied) into a
# fresh directory and prints it.
unpack() {
  local dsc=$1 dir=$2
  rm -rf "$dir"
  dpkg-source --no-check -x "$dsc" "$dir" >&2
  echo "$dir"
}

# Builds the libraries in a work folder of this run's own, installs them
# into a staging copy of the cache folder, and moves that into place whole:
# a cache folder that exists is complete, and two builds running at once
# never write into each other's (the one that finishes second keeps what
# the first put there).
build_deps() {
  # Not local: the trap runs when the subshell this runs in exits.
  work=$(mktemp -d "$cache/work.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  local stage=$work/stage  # DESTDIR: the cache folder is $stage$prefix
  local dsc dir
  # Each step checked: run as the condition of an "if", this function runs
  # without set -e.
  dsc=$(fetch_source openssl "$openssl_version" "$openssl_dsc_sha256") || return 1
  dir=$(unpack "$dsc" "$work/openssl") || return 1
  # Its built-on date is the Debian package's own (debian/changelog).
  (cd "$dir" &&
   export SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l debian/changelog -STimestamp) &&
   ./Configure mingw64 no-shared no-tests --cross-compile-prefix=$host- \
     --prefix="$prefix" --libdir=lib >/dev/null &&
   make -j"$jobs" build_libs "${openssl_dirs[@]}" >/dev/null &&
   make install_dev DESTDIR="$stage" "${openssl_dirs[@]}" >/dev/null) >&2 || return 1
  mkdir -p "$stage$prefix/licenses" &&
    cp "$dir/LICENSE.txt" "$stage$prefix/licenses/OpenSSL.txt" || return 1

  dsc=$(fetch_source libsodium "$sodium_version" "$sodium_dsc_sha256") || return 1
  dir=$(unpack "$dsc" "$work/libsodium") || return 1
  # Its debug information names the source folder as "." wherever it is.
  (cd "$dir" &&
   export SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l debian/changelog -STimestamp) &&
   ./autogen.sh -s >/dev/null 2>&1 &&
   ./configure --host=$host CC=$host-gcc-posix --disable-shared --enable-static \
     CPPFLAGS="-ffile-prefix-map=$dir=." --prefix="$prefix" >/dev/null &&
   make -j"$jobs" >/dev/null &&
   make install DESTDIR="$stage" >/dev/null) >&2 || return 1
  cp "$dir/LICENSE" "$stage$prefix/licenses/libsodium.txt" || return 1

  echo "$stamp" > "$stage$prefix/stamp" || return 1
  mv -T "$stage$prefix" "$prefix" 2>/dev/null ||
    log "another build put the libraries in $prefix first; keeping those"
}

# GoogleTest for the Windows unit tests, from the sources libgtest-dev ships,
# into a folder of its own in the cache folder, made as build_deps makes
# that: built and installed in a work folder, moved into place whole.
gtest=$prefix/gtest
build_gtest() {
  # Not local: the trap runs when the subshell this runs in exits.
  work=$(mktemp -d "$cache/work.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  local stage=$work/stage
  # Each step checked: run as the condition of an "if", this function runs
  # without set -e.
  cmake -S /usr/src/googletest -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DTOVRIK_DEPS_PREFIX="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$gtest" -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF >/dev/null &&
    cmake --build "$work/build" >/dev/null &&
    DESTDIR=$stage cmake --install "$work/build" >/dev/null || return 1
  echo "$stamp" > "$stage$gtest/stamp" || return 1
  mv -T "$stage$gtest" "$gtest" 2>/dev/null ||
    log "another build put GoogleTest in $gtest first; keeping that"
}

if [ "$(cat "$prefix/stamp" 2>/dev/null)" != "$stamp" ]; then
  mkdir -p "$cache"
  log "building OpenSSL $openssl_version and libsodium $sodium_version for Windows (once; log: $cache/build-deps.log)"
  if ! (build_deps 2>"$cache/build-deps.log"); then
    tail -n 40 "$cache/build-deps.log" >&2
    log "building the libraries failed (whole log: $cache/build-deps.log)"
    exit 1
  fi
else
  log "reusing the Windows libraries in $prefix"
fi
[ "$libs_only" = no ] || exit 0
# Boost is used as headers only: the system's headers serve both targets.
mkdir -p "$prefix/include"
ln -sfn /usr/include/boost "$prefix/include/boost"
if [ "$tests" = ON ] && [ "$(cat "$gtest/stamp" 2>/dev/null)" != "$stamp" ]; then
  log "building GoogleTest for Windows (once; log: $cache/build-gtest.log)"
  if ! (build_gtest 2>"$cache/build-gtest.log"); then
    tail -n 40 "$cache/build-gtest.log" >&2
    log "building GoogleTest failed (whole log: $cache/build-gtest.log)"
    exit 1
  fi
fi

out=build-windows
dist=dist
if [ -n "$override" ]; then
  out=build-windows-$override
  dist=$out/dist
fi
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DTOVRIK_DEPS_PREFIX="$prefix" \
  -DTOVRIK_WINE_RUN="$root/scripts/wine-run.sh" "${TOVRIK_LAUNCHER[@]}" \
  -DGTest_DIR="$gtest/lib/cmake/GTest" -DTOVRIK_TESTS=$tests -DTOVRIK_BENCH=OFF \
  -DTOVRIK_VERSION_OVERRIDE="$override" >/dev/null
cmake --build "$out" >&2
exe=$out/tovrik-agent.exe
exes=("$exe" "$out/tovrik-agent-tray.exe")
actions=$out/internal/installer/tovrik-installer-actions.dll

# Only Windows' own DLLs may be imported: anything else would have to be
# shipped beside the exe.
allowed=" advapi32.dll bcrypt.dll crypt32.dll gdi32.dll iphlpapi.dll kernel32.dll msi.dll msvcrt.dll mswsock.dll ntdll.dll ole32.dll oleaut32.dll shell32.dll user32.dll ws2_32.dll "
for e in "${exes[@]}" "$actions"; do
  imports=$($host-objdump -p "$e" | awk '/DLL Name:/ {print tolower($3)}' | sort -u)
  for dll in $imports; do
    case "$allowed" in
      *" $dll "*) ;;
      *) log "$e imports $dll, which Windows does not provide"; exit 1 ;;
    esac
  done
  log "$(basename "$e") imports: $(echo $imports)"
done

# --- The release ---------------------------------------------------------------
# One version for all of it, the one CMake read from the VERSION file.
version=$(cat "$out/release-version.txt")
name=tovrik-agent-$version-windows-x86_64
stage=$out/package/$name
rm -rf "$out/package" "$dist"
mkdir -p "$stage/licenses" "$dist"

# The exes, signed when a certificate is given (scripts/sign-exe.sh says in
# one line each when it is not). The build's own exes stay as the linker
# left them.
cp "${exes[@]}" "$stage/"
cp "$actions" "$out/package/"
scripts/sign-exe.sh "$stage/tovrik-agent.exe" "$stage/tovrik-agent-tray.exe" \
  "$out/package/tovrik-installer-actions.dll"

# The guide for Windows users, with this version in its examples.
sed "s/@VERSION@/$version/g" packaging/windows/README.txt > "$stage/README.txt"
if grep -q "@[A-Z_]*@" "$stage/README.txt"; then
  log "packaging/windows/README.txt: placeholder left: $(grep -o "@[A-Z_]*@" "$stage/README.txt" | head -n 1)"
  exit 1
fi
# The licences of everything linked into the exe.
cp "$prefix/licenses/OpenSSL.txt" "$prefix/licenses/libsodium.txt" "$stage/licenses/"
# Boost's licence text, from Debian's copyright file for Boost.
awk '/^ Boost Software License - Version 1.0/ {grab = 1}
     grab && !/^ / {exit}
     grab {sub(/^ /, ""); if ($0 == ".") $0 = ""; print}' /usr/share/doc/libboost1.81-dev/copyright \
  > "$stage/licenses/Boost.txt"
grep -q "Boost Software License - Version 1.0" "$stage/licenses/Boost.txt" ||
  { log "Boost's licence text not found"; exit 1; }
cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$stage/licenses/MinGW-w64-runtime.txt"
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$stage/licenses/GCC-runtime-library-exception.txt"
# Windows line endings for the texts a user opens in Notepad.
for f in "$stage/README.txt" "$stage"/licenses/*.txt; do sed -i 's/\r*$/\r/' "$f"; done

# The installer: the same exes, guide and licences, and its custom
# actions; signed as the exes are.
scripts/pack-msi.sh "$dist/$name.msi" "$stage" "$version" "$out/package/tovrik-installer-actions.dll"
scripts/sign-exe.sh "$dist/$name.msi"

# The bill of materials of what ships, inside the zip and beside it.
sbom=$name.cdx.json
scripts/sbom.py --version "$version" --epoch "$SOURCE_DATE_EPOCH" \
  --exe "$stage/tovrik-agent.exe" --exe "$stage/tovrik-agent-tray.exe" \
  --installer-dll "$out/package/tovrik-installer-actions.dll" --package "$name.zip" --package "$name.msi" \
  --commit "$commit" --openssl "$openssl_version" "$openssl_dsc_sha256" \
  --sodium "$sodium_version" "$sodium_dsc_sha256" > "$stage/$sbom"
cp "$stage/$sbom" "$dist/$sbom"

scripts/pack-zip.py "$dist/$name.zip" "$stage"
(cd "$dist" && sha256sum -- * > SHA256SUMS.tmp && mv SHA256SUMS.tmp SHA256SUMS)
log "packed $dist/$name.zip ($(du -k "$dist/$name.zip" | cut -f1) KiB), $dist/$name.msi ($(du -k "$dist/$name.msi" | cut -f1) KiB), exes $(du -k "${exes[@]}" | cut -f1 | paste -sd/) KiB"
log "$dist/: $(cd "$dist" && echo *)"
echo "$exe"
