#!/usr/bin/env bash
# The outbox benchmark (bench/outbox_bench.py): installs what it needs, builds, and drains
# 10,000 queued rows of a private Firebird 3 server to smtp-sink with korvalo-outbox, against
# SendMail once per message and the one-connection floor without and with PIPELINING, paired
# within rounds. Needs root (the private server runs as user firebird); touches neither
# /etc/Korvalo.conf nor the machine's Firebird. A measurement, not a test.
#
#   scripts/bench-outbox.sh [--rows N] [--rounds R] [--only V,...] [--baseline BUILD] [build-dir]
#   scripts/bench-outbox.sh --attachment MIB [--rounds R] [build-dir]
#       one row with a file of MIB MiB read from its BLOB, against the floor that reads the
#       same BLOB and sends the same bytes already encoded
#   (default build dir: build-bench)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
args=()
build="$top/build-bench"
while [ $# -gt 0 ]; do
  case "$1" in
    --rows|--rounds|--only|--baseline|--attachment) args+=("$1" "$2"); shift ;;
    *) build=$1 ;;
  esac
  shift
done
scripts/install-deps.sh scripts/packages-build.txt scripts/packages.txt scripts/packages-bench.txt && scripts/setup-firebird.sh --packages-only
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALO_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
exec /usr/bin/python3 bench/outbox_bench.py --build "$build" --source "$top" "${args[@]}"
