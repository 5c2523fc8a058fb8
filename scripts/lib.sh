# Shared by the scripts: configure and build one CMake tree with Ninja (and ccache when present),
# and check the include rules of the layers.
# usage: configure_and_build <build dir> <cmake args...>
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The configuration of the release tree, build/release (scripts/build, scripts/bench).
release_configuration=(-DCMAKE_BUILD_TYPE=Release)

configure_and_build() {
  local dir=$1
  shift
  configure "$dir" "$@"
  build "$dir"
}

# usage: configure <build dir> <cmake args...>. The tree follows the arguments, an existing tree
# included: the arguments it was last configured with are kept in <build dir>/configure-arguments,
# and when they differ (or the tree predates that file) its cache is started afresh from the new
# ones, so that a setting added, changed or dropped since reaches it. Its object files stay; Ninja
# rebuilds those whose command line changed. With the same arguments nothing runs here: Ninja
# reconfigures by itself when a CMakeLists.txt changes.
configure() {
  local dir=$1 wanted
  shift
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/velnor-ccache}
  # Paths inside the checkout hash as relative paths, so a clone in another folder reuses the cache.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  wanted=$(printf '%q\n' "$@")
  if [ -f "$dir/build.ninja" ] && [ -f "$dir/configure-arguments" ] &&
    [ "$(cat "$dir/configure-arguments")" = "$wanted" ]; then
    return 0
  fi
  local fresh=()
  [ -f "$dir/CMakeCache.txt" ] && fresh=(--fresh)
  cmake "${fresh[@]}" -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  printf '%s\n' "$wanted" >"$dir/configure-arguments"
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

# The include rules of the layers of src/, bottom up (README.md, "Layout"):
#   core                   includes only core;
#   protocol               includes core and protocol;
#   the domain layer       (platform storage telemetry media desktop node) includes core, protocol,
#                          its own folder, and another folder of this layer only where the module
#                          names it (below); never a role or app;
#   worker, coordinator    include the layers below and their own folder, never each other or app;
#   app (and src/main.cpp) includes everything.
# Every include of the project's own headers names its folder ("core/errors.hpp"), so that these
# rules see it.
#
# Naming a sideways include: a header of the domain layer may include another folder of this layer
# when its opening comment (the lines at the top of the file that start with //, up to the first
# line that does not) contains that folder's name as a whole lowercase word, as in "Includes core,
# protocol and desktop (the attested tool records)." A source file is judged by its module's header
# (the .hpp of the same name in the same folder), or by its own opening comment where it has none.
velnor_domain_folders="platform storage telemetry media desktop node"

# usage: opening_comment <file>: prints the file's opening comment lines.
opening_comment() {
  awk '!/^[[:space:]]*\/\//{exit} {print}' "$1"
}

# usage: check_includes <source root>. Prints every #include under src/ that breaks the rules above,
# with the rule it breaks, and fails if there is one.
check_includes() {
  local src=$1 broken
  broken=$(cd "$src" && include_violations)
  [ -z "$broken" ] && return 0
  printf 'include rules broken:\n%s\n' "$broken" >&2
  return 1
}

# Prints "file:line: text: rule" for every include that breaks the rules, run in the source root.
# awk applies the rules of the layers; the sideways includes it passes on ("?" lines) are then
# checked against the opening comments.
include_violations() {
  local file line text target module
  grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src |
    sort -t: -k1,1 -k2,2n |
    awk -v domain="$velnor_domain_folders" '
      BEGIN {
        n = split(domain, d, " ")
        for (i = 1; i <= n; i++) in_domain[d[i]] = layer[d[i]] = 1
        layer["core"] = layer["protocol"] = layer["worker"] = layer["coordinator"] = 1
        layer["app"] = 1
      }
      {
        file = $0; sub(/:.*/, "", file)
        rest = substr($0, length(file) + 2)
        line = rest; sub(/:.*/, "", line)
        text = substr(rest, length(line) + 2)
        folder = file; sub(/^src\//, "", folder); sub(/\/.*/, "", folder)
        if (file == "src/main.cpp") folder = "app"
        target = text; sub(/^[^"]*"/, "", target); sub(/".*/, "", target)
        why = ""
        if (target !~ /\//) why = "an include names its folder"
        else {
          sub(/\/.*/, "", target)
          if (!(folder in layer)) why = "src/" folder " belongs to no layer"
          else if (!(target in layer)) why = "src/" target " belongs to no layer"
          else if (target == folder || folder == "app") why = ""
          else if (folder == "core") why = "core includes only core"
          else if (folder == "protocol") {
            if (target != "core") why = "protocol includes only core and protocol"
          } else if (folder in in_domain) {
            if (target == "core" || target == "protocol") why = ""
            else if (target in in_domain) { print "?\t" file "\t" line "\t" text "\t" target; next }
            else why = "the domain layer never includes a role or app"
          } else if (folder == "worker" || folder == "coordinator") {
            if (target == "worker" || target == "coordinator")
              why = "one role never includes the other: what both speak is protocol"
            else if (target == "app") why = "a role never includes app"
          }
        }
        if (why != "") print "!\t" file "\t" line "\t" text "\t" why
      }' |
    while IFS=$'\t' read -r kind file line text target; do
      if [ "$kind" = "!" ]; then
        printf '%s:%s: %s: %s\n' "$file" "$line" "$text" "$target"
        continue
      fi
      module=${file%.*}.hpp
      [ -f "$module" ] || module=$file
      opening_comment "$module" | grep -qw -- "$target" ||
        printf '%s:%s: %s: %s\n' "$file" "$line" "$text" \
          "a sideways include that the opening comment of $module does not name ($target)"
    done
  return 0
}
