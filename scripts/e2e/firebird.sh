#!/usr/bin/env bash
# End-to-end test: libKorvalo.so of the given build directory loaded by a real Firebird 3 server
# and called from SQL (tests/e2e/firebird_e2e.py). Needs root: it runs the server as user
# firebird and uses the real /etc/Korvalo.conf and /var/log/Korvalo.log, which it saves first and
# restores on every path, as it stops every process it started.
#
# Usage: scripts/e2e/firebird.sh BUILD_DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: $0 BUILD_DIR}

if [ ! -e "$top/src/entry/SendMail.cpp" ]; then
  echo "firebird e2e: skipped, this tree has no exported SendMail yet (src/entry/SendMail.cpp)"
  exit 77
fi
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo > /dev/null && sudo -n true 2> /dev/null; then
    exec sudo -n "$0" "$(cd "$build" && pwd)"
  fi
  echo "firebird e2e: needs root (runs a Firebird server and uses /etc/Korvalo.conf)" >&2
  exit 1
fi
[ -f "$build/libKorvalo.so" ] || { echo "firebird e2e: $build/libKorvalo.so not built" >&2; exit 1; }

t0=$(date +%s.%N)
"$top/scripts/setup-firebird.sh" --packages-only
t1=$(date +%s.%N)

work=$(mktemp -d /tmp/korvalo-e2e.XXXXXX)
saved="$work/saved"
mkdir "$saved"
for f in /etc/Korvalo.conf /var/log/Korvalo.log; do
  if [ -e "$f" ]; then cp -a "$f" "$saved/"; fi
done

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  set +e
  # Every process the test started, by the pid it recorded, in case it could not stop them.
  if [ -f "$work/pids" ]; then
    while read -r pid; do
      if kill -0 "$pid" 2>/dev/null; then
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null || true
      fi
    done < "$work/pids"
  fi
  # The real files as they were, owner and mode included; absent ones absent again.
  for f in /etc/Korvalo.conf /var/log/Korvalo.log; do
    if [ -e "$saved/$(basename "$f")" ]; then
      cp -a "$saved/$(basename "$f")" "$f"
    else
      rm -f "$f"
    fi
  done
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
# A signal reaches the test too, so that it stops its servers before the files are restored.
stop() {
  trap - INT TERM
  [ -z "${test_pid:-}" ] || { kill -TERM "$test_pid" 2>/dev/null; wait "$test_pid" || true; }
  exit "$1"
}
trap 'stop 130' INT
trap 'stop 143' TERM

/usr/bin/python3 "$top/tests/e2e/firebird_e2e.py" --firebird "$("$top/scripts/firebird-layout.sh")" \
  --build "$build" --work "$work" --source "$top" &
test_pid=$!
wait "$test_pid"
t2=$(date +%s.%N)
awk -v a="$t0" -v b="$t1" -v c="$t2" \
  'BEGIN { printf "firebird e2e: packages %.1f s, test %.1f s\n", b - a, c - b }'
