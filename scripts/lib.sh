# Shared by the scripts: configure and build one CMake tree with Ninja (and ccache when present),
# and check the include rules of the layers.
# usage: configure_and_build <build dir> <cmake args...>
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

configure_and_build() {
  local dir=$1
  shift
  configure "$dir" "$@"
  build "$dir"
}

# usage: configure <build dir> <cmake args...>; the arguments count only for a new tree.
configure() {
  local dir=$1
  shift
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/velnor-ccache}
  # Paths inside the checkout hash as relative paths, so a clone in another folder reuses the cache.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  fi
}

# usage: build <build dir> [target...]; without targets, everything.
build() {
  local dir=$1
  shift
  local jobs
  jobs=$(nproc 2>/dev/null || echo 2)
  if [ $# -gt 0 ]; then
    cmake --build "$dir" --parallel "$jobs" --target "$@"
  else
    cmake --build "$dir" --parallel "$jobs"
  fi
}

# usage: check_includes <source root>. The layers, bottom up: core; platform, storage, telemetry,
# media, desktop, node; worker and coordinator; app. Prints every #include that points up a layer
# (or from one role into the other) and fails if there is one.
check_includes() {
  local src=$1 layer broken
  broken=$(
    cd "$src"
    grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src/core |
      grep -vE '#[[:space:]]*include[[:space:]]*"core/' || true
    grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(worker|app)/' src/coordinator || true
    grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(coordinator|app)/' src/worker || true
    for layer in platform storage telemetry media desktop node; do
      [ -d "src/$layer" ] || continue
      grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(worker|coordinator|app)/' \
        "src/$layer" || true
    done
  )
  [ -z "$broken" ] && return 0
  printf 'include rules broken (a layer includes one above it, or one role the other):\n%s\n' \
    "$broken" >&2
  return 1
}
