#!/usr/bin/env bash
# The performance benchmark: installs what it needs, builds the project, and runs korvalo-bench,
# which starts its own smtp-sink processes on free loopback ports, measures the library against
# the protocol's floor (and korvalo-send against curl), stops what it started, and prints a table
# and one last summary line. A measurement, not a test: scripts/test.sh does not run it.
#
#   scripts/bench.sh [--quick] [--only percall|threads|growth|body|attachment|nested|process]
#                    [build-dir]
#   (default build dir: build-bench)
#
# The table is also written to <build-dir>/bench-table.md.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
args=()
build="$top/build-bench"
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) args+=(--quick) ;;
    --only) args+=(--only "$2"); shift ;;
    *) build=$1 ;;
  esac
  shift
done

scripts/install-deps.sh scripts/packages-build.txt scripts/packages.txt scripts/packages-bench.txt

# The project's default optimisation (-O2 with symbols, so a profile can name functions).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALO_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"

bench="$build/bench/korvalo-bench"
[ -x "$bench" ] || { echo "bench.sh: $bench was not built" >&2; exit 1; }
send=$(find "$build" -name korvalo-send -type f -perm -u+x -print -quit)
[ -n "$send" ] && args+=(--korvalo-send "$send")
command -v curl >/dev/null && args+=(--curl "$(command -v curl)")
args+=(--sink "$(command -v smtp-sink || echo /usr/sbin/smtp-sink)" --markdown "$build/bench-table.md")

# korvalo-send reads /etc/Korvalo.conf and appends to /var/log/Korvalo.log. It gets them in a
# private mount namespace whose /etc and /var/log are overlays over the real ones, so this
# machine's files stay untouched; without that the whole-process comparison is skipped.
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
  ns=$(mktemp -d)
  trap 'rm -rf "$ns"' EXIT
  mkdir -p "$ns/etc/upper" "$ns/etc/work" "$ns/log/upper" "$ns/log/work"
  unshare -m bash -c '
    ns=$1; shift
    mount --make-rprivate / &&
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$ns/etc/upper,workdir=$ns/etc/work" /etc &&
    mount -t overlay overlay -o "lowerdir=/var/log,upperdir=$ns/log/upper,workdir=$ns/log/work" /var/log &&
    exec "$@" --system-config
    exec "$@"' bash "$ns" "$bench" "${args[@]}"
else
  "$bench" "${args[@]}"
fi
