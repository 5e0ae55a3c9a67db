#!/usr/bin/env bash
# Checks that the Windows release is reproducible: builds the commit checked
# out here a second time, in a fresh clone elsewhere with ccache out of the
# way, and compares the two dist/ folders byte for byte (the zip, the MSI,
# the SBOM and the sums).
#   scripts/check-reproducible.sh [--libs | --quick]
#   --libs   also builds OpenSSL and libsodium twice, cold, in two fresh caches
#            at different paths, compares the two, and builds the clone with
#            one of them (so the exe must not depend on where the cache is)
#   --quick  leaves ccache on in the clone too: a minute instead of a full
#            compile, and still a check of everything after the compiler
#            (link, resources, signing, SBOM, zip, sums) and of the paths
#            that reach the exe
# The checkout's own release (scripts/build-windows.sh, run here first, with
# --tests when this build directory has the tests; its objects may come from
# ccache) is compared with the clone's (compiled without ccache). Prints the
# first file that differs, down to the member of the zip, and exits 1; exits
# 0 when every file is the same.
# Tracked files must be committed (else it exits 2): the clone builds the
# commit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
libs=no
ccache_off=(CCACHE_DISABLE=1)
for a in "$@"; do
  case "$a" in
    --libs) libs=yes ;;
    --quick) ccache_off=() ;;
    *) echo "usage: scripts/check-reproducible.sh [--libs | --quick]" >&2; exit 2 ;;
  esac
done
log() { echo "check-reproducible: $*" >&2; }

commit=$(git rev-parse HEAD)
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  log "uncommitted changes: commit them first (the second build is of the commit, $commit)"
  exit 2
fi
cache=${TOVRIK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tovrik}
work=$(mktemp -d "${TMPDIR:-/tmp}/tovrik-repro.XXXXXX")
keep=no
trap '[ "$keep" = yes ] || rm -rf "$work"' EXIT

# Compares two folders; prints the first path that differs (missing on one
# side or other bytes) and returns 1, or returns 0.
# The exe first: a differing exe also changes what describes it.
compare_dirs() {
  local a=$1 b=$2 f
  diff <(cd "$a" && find . -type f | LC_ALL=C sort) <(cd "$b" && find . -type f | LC_ALL=C sort) >&2 ||
    { log "the two hold different files (< $a, > $b)"; return 1; }
  while read -r f; do
    if ! cmp -s "$a/$f" "$b/$f"; then
      echo "${f#./}"
      return 1
    fi
  done < <(cd "$a" && find . -type f | LC_ALL=C sort |
           awk '/\.exe$/ {print; next} {rest[n++] = $0} END {for (i = 0; i < n; i++) print rest[i]}')
}

# --- The libraries, twice, cold ----------------------------------------------
clone_cache=$cache
if [ "$libs" = yes ]; then
  for c in x y/deeper; do
    mkdir -p "$work/cache-$c"
    # The verified source packages, so that nothing is downloaded again.
    [ -d "$cache/src" ] && cp -a "$cache/src" "$work/cache-$c/"
    log "building OpenSSL and libsodium in $work/cache-$c, ccache off"
    if ! TOVRIK_CACHE=$work/cache-$c CCACHE_DISABLE=1 scripts/build-windows.sh --libs-only 2>/dev/null; then
      keep=yes
      log "building the libraries failed (log: $work/cache-$c/build-deps.log)"
      exit 1
    fi
  done
  if f=$(compare_dirs "$(TOVRIK_CACHE=$work/cache-x scripts/build-windows.sh --libs-dir)" \
                     "$(TOVRIK_CACHE=$work/cache-y/deeper scripts/build-windows.sh --libs-dir)"); then
    log "the libraries are the same in both caches"
  else
    keep=yes
    log "NOT REPRODUCIBLE: the libraries differ, first at ${f:-(see above)} (kept in $work)"
    exit 1
  fi
  clone_cache=$work/cache-x
fi

# --- The release, here and in a fresh clone ---------------------------------
build() {  # build DIR LOG FLAG [ENV...]: the release in DIR, its output in LOG
  local dir=$1 out=$2 flag=$3
  shift 3
  if ! (cd "$dir" && env "$@" scripts/build-windows.sh $flag >"$out" 2>&1); then
    tail -n 30 "$out" >&2
    keep=yes
    log "the build in $dir failed (log: $out)"
    exit 1
  fi
}
# The build directory here keeps its tests (./test.sh runs them).
tests=
grep -q '^TOVRIK_TESTS:BOOL=ON' build-windows/CMakeCache.txt 2>/dev/null && tests=--tests
log "building the release here (log: $work/here.log)"
build "$root" "$work/here.log" "$tests"
clone=$work/a/b/clone
mkdir -p "$clone"
git -C "$clone" init -q
git -C "$clone" fetch -q "$root" HEAD
git -C "$clone" checkout -q --detach FETCH_HEAD
log "building commit $commit again in $clone${ccache_off:+, ccache off} (log: $work/clone.log)"
build "$clone" "$work/clone.log" "" TOVRIK_CACHE="$clone_cache" "${ccache_off[@]}"

if f=$(compare_dirs "$root/dist" "$clone/dist"); then
  log "reproducible: dist/ is the same byte for byte"
  (cd dist && cat SHA256SUMS)
  exit 0
fi
keep=yes
log "NOT REPRODUCIBLE (both builds kept: $root, $clone)"
# The zip first: the member that differs says most (a differing exe also
# changes the SBOM and the sums).
zip=$(cd dist && echo *.zip)
if ! cmp -s "dist/$zip" "$clone/dist/$zip"; then
  mkdir -p "$work/zip-here" "$work/zip-clone"
  (cd "$work/zip-here" && cmake -E tar xf "$root/dist/$zip")
  (cd "$work/zip-clone" && cmake -E tar xf "$clone/dist/$zip")
  if m=$(compare_dirs "$work/zip-here" "$work/zip-clone"); then
    log "dist/$zip differs, though every member is the same: the zip's own form differs (times, order, extra fields)"
  else
    log "dist/$zip differs, first in $m"
    case "$m" in
      *.exe) cmp "$work/zip-here/$m" "$work/zip-clone/$m" >&2 || true
             log "strings or diffoscope (apt-get install diffoscope) show what differs" ;;
    esac
  fi
else
  log "dist/${f:-(see above)} differs"
  case "$f" in
    *.msi) log "msidiff, or msiextract and msiinfo export of both, show what differs" ;;
  esac
fi
exit 1
