#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, runs every test in a plain build, runs
# the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer, then runs the
# end-to-end scenarios of scripts/e2e/. Exits non-zero on the first failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc 2>/dev/null || echo 2)

scripts/install-deps.sh

echo "== plain build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALO_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== sanitizer build (ASan + UBSan), unit tests"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVALO_SANITIZE=ON -DKORVALO_WERROR=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit

shopt -s nullglob
for scenario in scripts/e2e/*.sh; do
  echo "== $scenario"
  "$scenario" "$top/build"
done
echo "== all tests passed"
