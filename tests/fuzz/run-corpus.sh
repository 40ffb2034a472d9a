#!/usr/bin/env bash
# Runs one libFuzzer target: every input of its committed corpus first, then SECONDS (default 5)
# of fuzzing from there. New inputs go to a temporary directory, so the committed corpus is only
# read; a corpus directory that does not exist yet is left out. Exits non-zero when the fuzzer
# finds a fault. The fuzzers are built by a clang build with -DKORVALO_FUZZ=ON
# (tests/fuzz/CMakeLists.txt), which registers one ctest test per fuzzer that calls this script.
# Usage: run-corpus.sh FUZZER CORPUS_DIR [SECONDS]
set -euo pipefail
fuzzer=$1
corpus=$2
seconds=${3:-5}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/new"
inputs=("$work/new")
if [ -d "$corpus" ]; then inputs+=("$corpus"); fi
echo "== $(basename "$fuzzer"): corpus $corpus, then ${seconds}s of fuzzing"
cd "$work"
"$fuzzer" -max_total_time="$seconds" -seed=1 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "${inputs[@]}"
