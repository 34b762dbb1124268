# Build settings shared by scripts/test and scripts/run; source it from the
# checkout's top directory ($top). It exports the ccache settings, sets
# $build (MERROW_BUILD_DIR, else $top/build), builds with MERROW_BUILD_JOBS jobs (else nproc) and defines
#   merrow_build [targets...]   configure and build (all targets when none given)
export CCACHE_BASEDIR="$top"
export CCACHE_NOHASHDIR=1
export CCACHE_DIR="${CCACHE_DIR:-${HOME:-$top}/.cache/merrow-ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
# A cache that cannot be written must not fail the build: compile without it.
if ! mkdir -p "$CCACHE_DIR" 2>/dev/null || [ ! -w "$CCACHE_DIR" ]; then
  echo "ccache directory $CCACHE_DIR is not writable; building without ccache" >&2
  export CCACHE_DISABLE=1
fi

build="${MERROW_BUILD_DIR:-$top/build}"

merrow_build() {
  local targets=()
  local t
  for t in "$@"; do targets+=(--target "$t"); done
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERROW_WERROR=ON &&
    cmake --build "$build" -j "${MERROW_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
}
