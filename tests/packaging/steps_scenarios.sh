#!/bin/bash
# scripts/steps.sh: a scenario that exits 77 is listed with its reason and turns the verdict;
# with KORVALO_REQUIRE_SCENARIOS=1 (CI) it fails the run; a scenario that passes changes nothing.
set -u
top=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/run.sh" <<SCRIPT
source "$top/scripts/steps.sh"
steps_verdict="all tests passed"
trap finish EXIT
scenario "ok-scenario" true
scenario "fb-scenario" bash -c 'echo "fb e2e: skipped, no archive and no cached root"; exit 77'
scenario "after" true
SCRIPT
fail() { echo "steps_scenarios: $*" >&2; exit 1; }
# The local run: without the variable CI exports to the whole suite, this test included.
out=$(env -u KORVALO_REQUIRE_SCENARIOS bash "$work/run.sh" 2>&1); rc=$?
[ "$rc" -eq 0 ] || fail "a skip alone failed the local run (exit $rc): $out"
grep -qx '  fb-scenario: fb e2e: skipped, no archive and no cached root' <<< "$out" ||
  fail "the skip and its reason are not in the summary: $out"
grep -q 'all tests passed' <<< "$out" && fail "\"all tests passed\" over a skip: $out"
tail -n 1 <<< "$out" | grep -q '1 scenario(s) did not run' || fail "verdict: $(tail -n 1 <<< "$out")"
grep -q '^== after$' <<< "$out" || fail "the steps after a skip did not run"
out=$(KORVALO_REQUIRE_SCENARIOS=1 bash "$work/run.sh" 2>&1); rc=$?
[ "$rc" -ne 0 ] || fail "KORVALO_REQUIRE_SCENARIOS=1: a skip did not fail the run: $out"
grep -q '== FAILED at: fb-scenario' <<< "$out" || fail "CI verdict: $out"
sed -i '/fb-scenario/d' "$work/run.sh"
out=$(KORVALO_REQUIRE_SCENARIOS=1 bash "$work/run.sh" 2>&1); rc=$?
[ "$rc" -eq 0 ] && tail -n 1 <<< "$out" | grep -qx '== all tests passed' || fail "clean run: $out"
echo "steps_scenarios: skip listed, verdict turned, CI fails on it, a clean run passes"
