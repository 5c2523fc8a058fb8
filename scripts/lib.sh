# Shared by the scripts: configure and build one CMake tree with Ninja (and ccache when present).
# usage: configure_and_build <build dir> <cmake args...>
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

configure_and_build() {
  local dir=$1
  shift
  local jobs
  jobs=$(nproc 2>/dev/null || echo 2)
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/velnor-ccache}
  # Paths inside the checkout hash as relative paths, so a clone in another folder reuses the cache.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  fi
  cmake --build "$dir" --parallel "$jobs"
}
