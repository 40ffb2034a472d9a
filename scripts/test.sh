#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, runs every unit and real-server test in
# a plain build, runs the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer,
# replays the fuzz corpus in a clang libFuzzer build, then runs the end-to-end scenarios of
# scripts/e2e/ and the outbox scenario once more with the sanitizer build's service. Each step
# prints its time; the end is a summary of passed, failed and skipped tests (with the reason of
# each skip, and every scenario that could not run here with its reason). Stops at the first
# failing step, with a non-zero exit.
# KORVALO_JOBS sets the parallel jobs (default: the number of cores).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
source scripts/steps.sh
steps_verdict="all tests passed"
trap finish EXIT

build_plain() {
  # The tests are asked for by name: build/ may have been configured without them by the demo.
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALO_TESTS=ON \
    -DKORVALO_WERROR=ON && cmake --build build -j "$jobs"
}

build_asan() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVALO_SANITIZE=ON \
    -DKORVALO_WERROR=ON && cmake --build build-asan -j "$jobs"
}

asan_tests() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_ctest build-asan build-asan -L unit
}

# The libFuzzer targets need clang; this build makes only them (and their instrumented library).
build_fuzz() {
  local cxx
  cxx=$(command -v clang++ || command -v clang++-14) || {
    echo "no clang++ for the fuzz build" >&2
    return 1
  }
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
    -DKORVALO_FUZZ=ON -DKORVALO_WERROR=ON && cmake --build build-fuzz -j "$jobs" --target korvalo_fuzzers
}

step "install packages" scripts/install-deps.sh
step "plain build" build_plain
step "plain build: unit and real-server tests" run_ctest build build -LE fuzz
step "sanitizer build (ASan + UBSan)" build_asan
step "sanitizer build: unit tests" asan_tests
step "fuzz build (clang, libFuzzer)" build_fuzz
step "fuzz corpus replay" run_ctest build-fuzz build-fuzz -L fuzz

shopt -s nullglob
for scenario in scripts/e2e/*.sh; do
  scenario "$scenario" "$scenario" "$top/build"
done

# The outbox service of the sanitizer build against its real server. Leak checking is off: the
# Firebird client library keeps allocations until the process ends.
outbox_asan() {
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    scripts/e2e/outbox.sh "$top/build-asan"
}
if [ -f scripts/e2e/outbox.sh ]; then
  step "scripts/e2e/outbox.sh, sanitizer build" outbox_asan
fi
