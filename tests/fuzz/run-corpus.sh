#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in BUILD_DIR and runs each for SECONDS (default 5) on
# the committed corpus of tests/fuzz/corpus/<name>. New inputs go to a temporary directory, so
# the committed corpus is only read. Exits non-zero when a fuzzer finds a fault.
# Usage: run-corpus.sh SOURCE_DIR BUILD_DIR [SECONDS]
set -euo pipefail
src=$1
build=$2
seconds=${3:-5}

CXX=$(command -v clang++ || command -v clang++-14)
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$CXX" -DKORVALO_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" \
  --target korvalo_fuzz_address korvalo_fuzz_header korvalo_fuzz_ini korvalo_fuzz_dotstuff \
  korvalo_fuzz_reply

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for name in address header ini dotstuff reply; do
  mkdir -p "$work/$name"
  echo "== fuzzing $name for ${seconds}s"
  (cd "$work" && "$build/tests/fuzz/korvalo_fuzz_$name" -max_total_time="$seconds" -seed=1 \
     -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
     "$work/$name" "$src/tests/fuzz/corpus/$name")
done
