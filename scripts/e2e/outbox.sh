#!/usr/bin/env bash
# End-to-end test of the outbox (sql/outbox.sql and korvalo-outbox of the given build) with a
# private Firebird 3 server and SMTP servers on free loopback ports (tests/outbox/outbox_e2e.py).
# Uses neither /etc/Korvalo.conf nor the machine's Firebird; needs root to run the server as
# user firebird. Run it under `flock /tmp/korvalo-host.lock` like the other scenarios.
#
# Usage: scripts/e2e/outbox.sh BUILD_DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "outbox e2e: needs root (runs a Firebird server as user firebird)" >&2
  exit 1
fi
[ -x "$build/korvalo-outbox" ] || { echo "outbox e2e: $build/korvalo-outbox not built" >&2; exit 1; }
"$top/scripts/setup-firebird.sh" --packages-only > /dev/null

work=$(mktemp -d /tmp/korvalo-outbox-e2e.XXXXXX)
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  set +e
  if [ -f "$work/pids" ]; then
    while read -r pid; do
      kill -0 "$pid" 2>/dev/null || continue
      kill -TERM "$pid" 2>/dev/null
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null
    done < "$work/pids"
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
/usr/bin/python3 "$top/tests/outbox/outbox_e2e.py" --build "$build" --work "$work" --source "$top"
