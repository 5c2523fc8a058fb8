# Shared by the scripts: configure and build one CMake tree with Ninja (and ccache when present).
# usage: configure_and_build <build dir> <cmake args...>
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

configure_and_build() {
  local dir=$1
  shift
  local jobs
  jobs=$(nproc 2>/dev/null || echo 2)
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/velnor-ccache}
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  fi
  # Compiling Beast-heavy files takes about 1.5 GB each; stay well inside the machine.
  cmake --build "$dir" --parallel "$jobs"
}
