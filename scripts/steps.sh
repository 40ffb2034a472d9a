# Timed steps for scripts/test.sh and .ci/run (sourced, not run).
#
#   step NAME COMMAND...     runs COMMAND under a "== NAME" heading and prints its time
#   run_ctest RUN BUILD_DIR [CTEST ARGUMENTS...]
#                            runs ctest in BUILD_DIR with one line per test, keeping its JUnit
#                            file for the summary (RUN names the run in the summary)
#   finish                   prints the test summary (passed, failed, each skipped test with its
#                            reason) and the time of every step; also runs on an early exit
#
# KORVALO_JOBS sets the parallel jobs of the builds and test runs (default: the number of cores).

steps_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${KORVALO_JOBS:-$(nproc 2>/dev/null || echo 2)}
steps_names=()
steps_times=()
steps_junit=()
steps_failed=""
steps_start=$(date +%s.%N)

seconds_since() {
  awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'
}

step() {
  local name=$1
  shift
  echo "== $name"
  local t0 rc=0
  t0=$(date +%s.%N)
  "$@" || rc=$?
  local took
  took=$(seconds_since "$t0")
  steps_names+=("$name")
  steps_times+=("$took")
  if [ "$rc" -ne 0 ]; then
    echo "== $name: FAILED (exit $rc) after $took s"
    steps_failed=$name
    exit "$rc"
  fi
  echo "== $name: $took s"
}

run_ctest() {
  local run=$1 dir=$2
  shift 2
  local junit
  junit="$(cd "$dir" && pwd)/ctest-results.xml"
  rm -f "$junit"
  steps_junit+=("$run=$junit")
  # ctest pads every line to the longest test name; the filter prints status, time and name.
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --output-junit "$junit" "$@" |
    python3 -u "$steps_top/scripts/ctest-report.py" lines
}

finish() {
  local rc=$?
  trap - EXIT
  set +e
  echo
  if [ ${#steps_junit[@]} -gt 0 ]; then
    python3 "$steps_top/scripts/ctest-report.py" summary "${steps_junit[@]}"
  fi
  echo "== step times"
  local i
  for i in "${!steps_names[@]}"; do
    printf '  %8s s  %s\n' "${steps_times[$i]}" "${steps_names[$i]}"
  done
  printf '  %8s s  %s\n' "$(seconds_since "$steps_start")" "in all"
  if [ -n "$steps_failed" ]; then
    echo "== FAILED at: $steps_failed"
  elif [ "$rc" -ne 0 ]; then
    echo "== FAILED (exit $rc)"
  fi
  exit "$rc"
}
