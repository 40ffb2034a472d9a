#!/usr/bin/env bash
# The outbox part of the demo: in a database that is up, with an SMTP catcher that stores mail
# as a Maildir, show that a rolled-back KORVALO_QUEUE sends nothing, that a committed one
# arrives through korvalo-outbox, and what --status says. scripts/demo.sh calls it with its own
# database and catcher; ISC_USER and ISC_PASSWORD come from the environment.
#
# Usage: scripts/demo-outbox.sh BUILD_DIR DSN SMTP_PORT MAILDIR
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR DSN SMTP_PORT MAILDIR}" && pwd)
dsn=${2:?DSN}
port=${3:?SMTP_PORT}
mail=${4:?MAILDIR}
worker="$build/korvalo-outbox"
[ -x "$worker" ] || { echo "demo-outbox: $worker not built" >&2; exit 1; }

work=$(mktemp -d /tmp/korvalo-demo-outbox.XXXXXX)
worker_pid=
cleanup() {
  [ -z "$worker_pid" ] || { kill -TERM "$worker_pid" 2>/dev/null; wait "$worker_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
count() { find "$mail/new" -type f 2>/dev/null | wc -l; }
step() { echo; echo "== $*"; }

# The worker's own settings file and log, so the demo leaves /etc/Korvalo.conf as it is.
printf '[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port=%s\nlog_level=4\n' "$port" > "$work/Korvalo.conf"

step "sql/outbox.sql: table KORVALO_OUTBOX, KORVALO_QUEUE, KORVALO_RETRY, KORVALO_CANCEL"
isql-fb -q -bail -i "$top/sql/outbox.sql" "$dsn"

step "korvalo-outbox started (waits for the event KORVALO_OUTBOX, polls every 30 s)"
"$worker" --database "$dsn" --config "$work/Korvalo.conf" --log "$work/outbox.log" &
worker_pid=$!
for _ in $(seq 100); do grep -q "event queue" "$work/outbox.log" 2>/dev/null && break; sleep 0.05; done
sed 's/^/   /' "$work/outbox.log"

before=$(count)
step "KORVALO_QUEUE, then ROLLBACK"
isql-fb -q -bail "$dsn" <<'SQL'
EXECUTE PROCEDURE KORVALO_QUEUE('Shop <shop@example.com>', 'bob@example.com',
  'Rolled back', 'This order was never placed.');
ROLLBACK;
SQL
sleep 1
echo "   messages that arrived: $(( $(count) - before ))"

step "KORVALO_QUEUE, then COMMIT"
isql-fb -q -bail "$dsn" <<'SQL'
EXECUTE PROCEDURE KORVALO_QUEUE('Shop <shop@example.com>', 'bob@example.com',
  'Order 4711 shipped', 'Dear Bob,\nyour order has left.');
COMMIT;
SQL
for _ in $(seq 100); do [ "$(count)" -gt "$before" ] && break; sleep 0.02; done
echo "   messages that arrived: $(( $(count) - before ))"
newest=$(ls -t "$mail/new" 2>/dev/null | head -1 || true)
[ -z "$newest" ] || grep -E '^(Subject|To|Message-ID):' "$mail/new/$newest" | sed 's/^/   /'

step "korvalo-outbox --status"
"$worker" --database "$dsn" --status | sed 's/^/   /' || true
