#!/usr/bin/env bash
# Shows the whole system at work on a Debian 12 machine: installs what is missing, builds
# libKorvalo.so, sets Firebird up for it, starts a local SMTP catcher on 127.0.0.1:25 (the
# library's default server) and a Firebird server, creates a demo database with an OUTBOX table
# whose AFTER INSERT trigger calls SendMail, inserts one row, and shows the delivered message and
# the new lines of /var/log/Korvalo.log. Stops everything it started and drops the database.
#
# It refuses to run when something already listens on 127.0.0.1:25, and when /etc/Korvalo.conf
# sends mail anywhere else: the demo never changes where mail goes.
#
# Usage: scripts/demo.sh   (as root, or through sudo)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo > /dev/null; then exec sudo "$0" "$@"; fi
  echo "demo: needs root (installs packages, runs servers)" >&2
  exit 1
fi

KORVALO_CONF=/etc/Korvalo.conf
KORVALO_LOG=/var/log/Korvalo.log
FB_PIDFILE=/run/firebird3.0/firebird.pid
FB_CONF=/etc/firebird/3.0/firebird.conf
step() { echo; echo "== $*"; }

# --- Refuse before anything changes -------------------------------------------------------------
if timeout 2 bash -c 'exec 3<> /dev/tcp/127.0.0.1/25' 2> /dev/null; then
  echo "demo: something already listens on 127.0.0.1:25; the demo starts its own SMTP catcher" \
    "there and will not run next to it. Stop that server, or try the library with your own" \
    "configuration instead." >&2
  exit 1
fi

# The value the library would use for a key of section Korvalo (the last occurrence wins).
conf_value() {
  awk -v key="$1" '
    { sub(/\r$/, ""); line = $0; gsub(/^[ \t]+|[ \t]+$/, "", line) }
    line ~ /^\[.*\]$/ { name = substr(line, 2, length(line) - 2); gsub(/^[ \t]+|[ \t]+$/, "", name)
                        in_section = (name == "Korvalo"); next }
    in_section && index(line, "=") {
      k = substr(line, 1, index(line, "=") - 1); gsub(/[ \t]+$/, "", k)
      if (k == key) { v = substr(line, index(line, "=") + 1); gsub(/^[ \t]+/, "", v); found = 1 } }
    END { if (found) print v; else print "<absent>" }' "$KORVALO_CONF"
}
if [ -e "$KORVALO_CONF" ]; then
  host=$(conf_value smtp_host)
  port=$(conf_value smtp_port)
  case "$host" in "<absent>" | empty) host=127.0.0.1 ;; esac
  # An integer as the library reads it: optional sign and decimal digits, or hexadecimal after
  # "0x", "0X" or "$"; anything else, and -1, means the default 25.
  case "$port" in
    0[xX]* | \$*) hex=${port#0[xX]}; hex=${hex#\$}
                 [[ "$hex" =~ ^[0-9A-Fa-f]{1,8}$ ]] && port=$((16#$hex)) || port=25 ;;
    [+-][0-9]* | [0-9]*)
      if [[ "$port" =~ ^([+-]?)([0-9]{1,10})$ ]]; then
        port=$((10#${BASH_REMATCH[2]})); [ "${BASH_REMATCH[1]}" != - ] || port=$((-port))
      else
        port=25
      fi ;;
    *) port=25 ;;
  esac
  [ "$port" -ne -1 ] || port=25
  if { [ "$host" != 127.0.0.1 ] && [ "${host,,}" != localhost ]; } || [ "$port" -ne 25 ]; then
    echo "demo: $KORVALO_CONF sends mail to ${host:-<empty host>}:$port, not to 127.0.0.1:25;" \
      "the demo leaves that configuration alone and does not run." >&2
    exit 1
  fi
fi

# --- Everything the demo starts is stopped again ------------------------------------------------
work=$(mktemp -d /tmp/korvalo-demo.XXXXXX)
chmod 0755 "$work"
catcher_pid=""
server_pid=""
database=""
conf_saved=""
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  set +e
  if [ -n "$database" ]; then
    printf "CONNECT '%s';\nDROP DATABASE;\n" "$dsn" | isql-fb -q > /dev/null 2>&1 ||
      echo "demo: could not drop $database" >&2
  fi
  for pid in $server_pid $catcher_pid; do
    kill -TERM "$pid" 2> /dev/null || continue
    for i in $(seq 300); do
      kill -0 "$pid" 2> /dev/null || break
      # The Firebird server acts on SIGTERM when its listener wakes up: a connect wakes it.
      if [ "$pid" = "$server_pid" ] && [ $((i % 10)) -eq 0 ]; then
        timeout 1 bash -c "exec 3<> /dev/tcp/127.0.0.1/$fb_port" 2> /dev/null || true
      fi
      sleep 0.1
    done
    kill -KILL "$pid" 2> /dev/null || true
  done
  if [ -n "$conf_saved" ]; then cp -a "$conf_saved" "$KORVALO_CONF"; fi
  rm -rf "$work"
  [ "$rc" -eq 0 ] || echo "demo: failed (exit status $rc); everything it started is stopped" >&2
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step "Packages and build"
scripts/install-deps.sh
cmake -S . -B build -G Ninja > /dev/null
cmake --build build --target Korvalo
[ -f build/libKorvalo.so ] || { echo "demo: build/libKorvalo.so was not built" >&2; exit 1; }

step "Firebird setup (scripts/setup-firebird.sh)"
scripts/setup-firebird.sh build/libKorvalo.so

# The success lines of the log appear from log level 4 on; raise it for the demo only.
if [ "$(conf_value log_level)" != 4 ]; then
  conf_saved="$work/Korvalo.conf.saved"
  cp -a "$KORVALO_CONF" "$conf_saved"
  tmp="$work/Korvalo.conf.new"
  awk '{ line = $0; sub(/\r$/, "", line); gsub(/^[ \t]+|[ \t]+$/, "", line) }
       line ~ /^\[.*\]$/ { name = substr(line, 2, length(line) - 2); gsub(/^[ \t]+|[ \t]+$/, "", name)
                           in_section = (name == "Korvalo") }
       in_section && line ~ /^log_level[ \t]*=/ { next } { print }' "$conf_saved" > "$tmp"
  # Key lines go to the end of the last section of that name, where the library looks last.
  awk -v n="$(grep -n '^[[:space:]]*\[[[:space:]]*Korvalo[[:space:]]*\][[:space:]]*$' "$tmp" |
              tail -n 1 | cut -d: -f1)" \
      '{ print } NR == n { print "log_level=4" } END { if (n == "") { print "[Korvalo]"; print "log_level=4" } }' \
      "$tmp" > "$tmp.2"
  cat "$tmp.2" > "$KORVALO_CONF"
  echo "demo: log_level set to 4 in $KORVALO_CONF for the demo; the file is restored afterwards"
fi

step "SMTP catcher on 127.0.0.1:25 (aiosmtpd, as user nobody)"
mail="$work/mail"
install -d -o nobody -g nogroup -m 0755 "$mail" "$mail/new" "$mail/cur" "$mail/tmp"
( cd / && exec setpriv --reuid=nobody --regid=nogroup --clear-groups \
    --inh-caps=+net_bind_service --ambient-caps=+net_bind_service \
    /usr/bin/python3 -m aiosmtpd -n -l 127.0.0.1:25 -c aiosmtpd.handlers.Mailbox "$mail" ) \
  > "$work/aiosmtpd.out" 2>&1 &
catcher_pid=$!
for _ in $(seq 100); do
  if timeout 2 bash -c 'exec 3<> /dev/tcp/127.0.0.1/25' 2> /dev/null; then break; fi
  kill -0 "$catcher_pid" 2> /dev/null || { cat "$work/aiosmtpd.out" >&2; exit 1; }
  sleep 0.1
done
echo "listening (pid $catcher_pid), mailbox $mail"

step "Firebird server"
set -a
# shellcheck disable=SC1091
. /etc/firebird/3.0/SYSDBA.password  # ISC_USER and ISC_PASSWORD, read by isql-fb from the environment
set +a
[ -n "${ISC_PASSWORD:-}" ] || { echo "demo: no SYSDBA password in /etc/firebird/3.0/SYSDBA.password" >&2; exit 1; }
fb_port=$(sed -n 's/^[[:space:]]*RemoteServicePort[[:space:]]*=[[:space:]]*\([0-9]*\).*/\1/p' "$FB_CONF" | tail -n 1)
fb_port=${fb_port:-3050}
if [ -s "$FB_PIDFILE" ] && kill -0 "$(cat "$FB_PIDFILE")" 2> /dev/null; then
  echo "using the running server (pid $(cat "$FB_PIDFILE")) on port $fb_port"
else
  install -d -o firebird -g firebird -m 0770 /tmp/firebird
  ( cd / && exec setpriv --reuid=firebird --regid=firebird --init-groups /usr/sbin/firebird ) \
    > "$work/firebird.out" 2>&1 &
  server_pid=$!
  echo "started /usr/sbin/firebird (pid $server_pid) on port $fb_port"
fi
for _ in $(seq 100); do
  if fbsvcmgr "127.0.0.1/$fb_port:service_mgr" info_server_version > /dev/null 2>&1; then break; fi
  if [ -n "$server_pid" ] && ! kill -0 "$server_pid" 2> /dev/null; then cat "$work/firebird.out" >&2; exit 1; fi
  sleep 0.1
done
fbsvcmgr "127.0.0.1/$fb_port:service_mgr" info_server_version

step "Demo database with OUTBOX and its AFTER INSERT trigger"
database=/var/lib/firebird/3.0/data/korvalo-demo-$$.fdb
dsn="127.0.0.1/$fb_port:$database"
echo "CREATE DATABASE '$dsn' DEFAULT CHARACTER SET UTF8;" | isql-fb -q
isql-fb -q -i sql/korvalo.sql "$dsn"
isql-fb -q -i sql/outbox-example.sql "$dsn"
echo "$database: SendMail declared (sql/korvalo.sql), OUTBOX and OUTBOX_SEND created (sql/outbox-example.sql)"

step "INSERT INTO OUTBOX"
log_offset=$(stat -c %s "$KORVALO_LOG" 2> /dev/null || echo 0)
sql="INSERT INTO OUTBOX (SENDER, RECIPIENTS, SUBJECT, BODY) VALUES ('Korvalo Demo <demo@localhost>', 'Newcomer <newcomer@localhost>', 'Hello from a Firebird trigger', 'This message was sent by the AFTER INSERT trigger of OUTBOX.\nA second line,<br>and a third.');
COMMIT;
SET LIST ON;
SELECT ID, RESULT, SUBJECT, CREATED_AT FROM OUTBOX;"
echo "$sql"
echo "$sql" | isql-fb -q "$dsn"

step "Delivered message"
for _ in $(seq 100); do
  [ -z "$(ls -A "$mail/new")" ] || break
  sleep 0.1
done
found=0
for f in "$mail"/new/*; do
  [ -e "$f" ] || continue
  found=1
  echo "--- $f"
  cat "$f"
done
[ "$found" -eq 1 ] || { echo "demo: no message arrived at the catcher" >&2; exit 1; }

step "New lines of $KORVALO_LOG"
tail -c +"$((log_offset + 1))" "$KORVALO_LOG"

step "Stopping what the demo started"
