# Timed steps for scripts/test.sh and .ci/run (sourced, not run).
#
#   step NAME COMMAND...     runs COMMAND under a "== NAME" heading and prints its time
#   run_ctest RUN BUILD_DIR [CTEST ARGUMENTS...]
#                            runs ctest in BUILD_DIR with one line per test, keeping its JUnit
#                            file for the summary (RUN names the run in the summary)
#   scenario NAME COMMAND... a step whose COMMAND exits 77 when it cannot run on this machine,
#                            saying why on its last line that holds "skipped"; the summary lists
#                            it with that reason
#   finish                   prints the test summary (passed, failed, each skipped test and each
#                            scenario that did not run, with its reason), the time of every step
#                            and the verdict ($steps_verdict when everything ran and passed);
#                            also runs on an early exit
#
# KORVALO_JOBS sets the parallel jobs of the builds and test runs (default: the number of cores).
# KORVALO_REQUIRE_SCENARIOS=1 (CI sets it) makes a scenario that did not run a failure.

steps_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${KORVALO_JOBS:-$(nproc 2>/dev/null || echo 2)}
steps_names=()
steps_times=()
steps_junit=()
steps_failed=""
steps_skipped=()
steps_verdict="passed"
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

run_scenario() {
  local name=$1 log rc
  shift
  log=$(mktemp)
  "$@" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  if [ "$rc" -eq 77 ]; then
    local why
    why=$(grep -i 'skipped' "$log" | tail -n 1)
    steps_skipped+=("$name: ${why:-no reason given}")
    if [ "${KORVALO_REQUIRE_SCENARIOS:-0}" = 1 ]; then
      echo "== $name did not run, and KORVALO_REQUIRE_SCENARIOS=1 makes that a failure"
    else
      rc=0
    fi
  fi
  rm -f "$log"
  return "$rc"
}

scenario() {
  local name=$1
  shift
  step "$name" run_scenario "$name" "$@"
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
  if [ ${#steps_skipped[@]} -gt 0 ]; then
    echo "== scenarios that did not run, and why"
    local s
    for s in "${steps_skipped[@]}"; do echo "  $s"; done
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
  elif [ ${#steps_skipped[@]} -gt 0 ]; then
    echo "== what ran passed, but ${#steps_skipped[@]} scenario(s) did not run (listed above)"
  else
    echo "== $steps_verdict"
  fi
  exit "$rc"
}
