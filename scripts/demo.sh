#!/usr/bin/env bash
# Shows the whole system at work on a Debian 12 or 13 machine (Firebird 3.0 or 4.0, see
# scripts/firebird-layout.sh), without changing how that machine sends mail or runs Firebird:
#
#   1. installs what is missing and nothing the demo does not use (apt-get: the build's packages,
#      the Firebird server, the SMTP catcher), builds libKorvalo.so, libKorvaloUdr.so,
#      korvalo-send and korvalo-outbox (Release, Ninja);
#   2. enters a private mount namespace in which /etc/Korvalo.conf and /var/log/Korvalo.log are
#      files of the demo's own (a private file bound over an existing one, or a private overlay of
#      /etc or /var/log where none exists), so the machine's files stay as they are;
#   3. runs scripts/setup-firebird.sh on a private copy of Firebird's configuration (its output
#      is what it would do on this machine) and starts a Firebird server of its own from that
#      copy: own security database, lock directory and module directory, a free port, bound to
#      127.0.0.1 (Debian's "localhost" can mean [::1] only, see setup-firebird.sh);
#   4. starts an SMTP catcher (aiosmtpd, as user nobody) on a free loopback port and points the
#      private /etc/Korvalo.conf at it; whatever listens on port 25 is left alone;
#   5. creates a demo database with a NOTIFICATIONS table whose AFTER INSERT trigger calls SendMail,
#      inserts one row and shows the message as it arrived; then sends one with the UDR routine
#      KORVALO_SEND_MAIL;
#   6. sends one mail with korvalo-send as user firebird, the server's account;
#   7. sends one mail to a port where nothing listens and shows how to read the failure in the log;
#   8. runs scripts/demo-outbox.sh, when that file exists, in the same environment (see below);
#   9. stops everything it started; nothing is left behind but the build in build/.
#
# Usage: scripts/demo.sh   (as root, or through sudo)
#
# scripts/demo-outbox.sh, when present, runs as root inside the namespace while the server and the
# catcher are up, with these variables exported: KORVALO_DEMO_DSN (connection string of the demo
# database, SendMail and NOTIFICATIONS declared), KORVALO_DEMO_FB_PORT, KORVALO_DEMO_SMTP_PORT,
# KORVALO_DEMO_MAILDIR (the catcher's mailbox, messages in new/), KORVALO_DEMO_WORK (a scratch
# directory, removed afterwards), KORVALO_DEMO_BUILD (build directory), KORVALO_DEMO_SOURCE,
# FIREBIRD and FIREBIRD_LOCK (the private server tree), ISC_USER and ISC_PASSWORD (its SYSDBA).
# /etc/Korvalo.conf and /var/log/Korvalo.log are the demo's private files there. A non-zero exit
# fails the demo.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

# The demo's server is a private tree: none of the FB_* overrides of the setup script apply.
unset FB_CONF FB_UDF_DIR FB_UDR_DIR FB_PIDFILE
. scripts/firebird-layout.sh
SYSTEM_FB_CONF=$FB_CONF
SYSTEM_SECDB=$FB_SECDB
KORVALO_CONF=/etc/Korvalo.conf
KORVALO_LOG=/var/log/Korvalo.log
PYTHON=/usr/bin/python3
step() { echo; echo "== $*"; }

# Stops the processes whose pids are listed in a file: SIGTERM, up to 30 s, then SIGKILL. A
# Firebird server acts on SIGTERM when its listener wakes up, so a connect to PORT wakes it.
stop_pids() {
  local file=$1 pid port i
  [ -f "$file" ] || return 0
  while read -r pid port; do
    kill -TERM "$pid" 2> /dev/null || continue
    for i in $(seq 300); do
      kill -0 "$pid" 2> /dev/null || break
      if [ -n "$port" ] && [ $((i % 10)) -eq 0 ]; then
        timeout 1 bash -c "exec 3<> /dev/tcp/127.0.0.1/$port" 2> /dev/null || true
      fi
      sleep 0.1
    done
    kill -KILL "$pid" 2> /dev/null || true
  done < <(tac "$file")
  : > "$file"
}

# ================================================================================================
# Inside the private mount namespace: everything that uses the configuration, the log, the
# Firebird server and the catcher.
# ================================================================================================
if [ "${1:-}" = --in-namespace ]; then
  work=$2
  pids="$work/pids"
  inner_cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    set +e
    stop_pids "$pids"
    exit "$rc"
  }
  trap inner_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM

  # A mount made here stays here.
  mount --make-rprivate /

  step "Private /etc/Korvalo.conf and /var/log/Korvalo.log (mount namespace of this demo)"
  # A private file over an existing one; where there is none, a private overlay of its directory,
  # so that the machine's /etc and /var/log get no new file either.
  private_path() {
    local path=$1 name dir
    name=$(basename "$path")
    dir=$(dirname "$path")
    if [ -e "$path" ]; then
      install -o "$2" -g "$3" -m "$4" /dev/null "$work/private/$name"
      mount --bind "$work/private/$name" "$path"
      echo "$path: a private empty file is mounted over the machine's file"
    else
      mkdir -p "$work/overlay/$name/upper" "$work/overlay/$name/work"
      mount -t overlay overlay \
        -o "lowerdir=$dir,upperdir=$work/overlay/$name/upper,workdir=$work/overlay/$name/work" "$dir"
      echo "$path: does not exist on this machine; $dir is a private overlay for the demo"
    fi
  }
  mkdir -p "$work/private"
  # Owner and mode as scripts/setup-firebird.sh gives them.
  private_path "$KORVALO_CONF" firebird firebird 0600
  private_path "$KORVALO_LOG" firebird adm 0640

  read -r fb_port smtp_port dead_port < <("$PYTHON" -c '
import socket
socks = [socket.socket() for _ in range(3)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')

  step "A private Firebird server tree, set up by scripts/setup-firebird.sh"
  # The installed server binary, plugins, messages and character sets; a configuration, security
  # database, module directory and lock directory of the demo's own.
  root="$work/firebird"
  mkdir -p "$root/UDF" "$root/udr" "$root/intl" "$work/lock" "$work/db"
  for name in lib plugins firebird.msg; do
    if [ "$FB_VERSION" = 3.0 ]; then
      ln -s "$FB_LIB/$name" "$root/$name"
    else
      # Firebird 4 refuses a plug-in whose real path is not the one it asked for.
      cp -rL "$FB_LIB/$name" "$root/$name"
    fi
  done
  # Character sets beyond the built-in ones (WIN1252) load only from an intl/ of the root's own.
  cp "$FB_LIB/intl/fbintl.conf" "$FB_LIB/intl/libfbintl.so" "$root/intl/"
  for name in plugins.conf fbtrace.conf; do cp "$FB_LIB/$name" "$root/$name"; done
  # The UDR engine loads modules from the private udr/ instead of the installed plugins/udr.
  sed -i "s#^\([[:space:]]*path[[:space:]]*=[[:space:]]*\)\$(dir_plugins)/udr[[:space:]]*\$#\1$root/udr#" \
    "$root/plugins.conf"
  grep -q "$root/udr" "$root/plugins.conf" ||
    { echo "demo: $FB_LIB/plugins.conf has no UDR path to redirect" >&2; exit 1; }
  grep -Ev '^[[:space:]]*include[[:space:]]+service-port\.conf' "$SYSTEM_FB_CONF" > "$root/firebird.conf"
  cp "$SYSTEM_SECDB" "$root/$FB_SECDB_NAME"
  # What the setup script would do on this machine, done on the private copy; /etc/Korvalo.conf
  # and /var/log/Korvalo.log it creates are the private ones. No server runs from that pid file.
  FB_CONF="$root/firebird.conf" FB_UDF_DIR="$root/UDF" FB_UDR_DIR="$root/udr" \
    FB_PIDFILE="$work/no-server.pid" scripts/setup-firebird.sh "$work/bin/libKorvalo.so"
  # Then the settings of a private server: its own port and security database, bound to the
  # IPv4 loopback address the demo connects to, and the module directory named in full (a
  # relative one would be taken from the installed tree, not from this one).
  conf=$(grep -Ev '^[[:space:]]*(RemoteServicePort|RemoteBindAddress|SecurityDatabase|UdfAccess)[[:space:]]*=' \
    "$root/firebird.conf")
  printf '%s\n# The demo server\nRemoteServicePort = %s\nRemoteBindAddress = 127.0.0.1\nSecurityDatabase = %s\nUdfAccess = Restrict %s\n' \
    "$conf" "$fb_port" "$root/$FB_SECDB_NAME" "$root/UDF" > "$root/firebird.conf"
  printf 'security.db = %s\n{\n  RemoteAccess = false\n}\n' "$root/$FB_SECDB_NAME" > "$root/databases.conf"
  chown -R firebird:firebird "$root" "$work/lock" "$work/db"
  export FIREBIRD="$root" FIREBIRD_LOCK="$work/lock" LANG=C.UTF-8 LC_ALL=C.UTF-8
  export ISC_USER=SYSDBA
  ISC_PASSWORD=$(head -c 256 /dev/urandom | tr -dc 'A-Za-z0-9' | head -c 20)
  export ISC_PASSWORD
  # A SYSDBA password of this run only, set in the private security database (embedded access).
  echo "CREATE OR ALTER USER SYSDBA PASSWORD '$ISC_PASSWORD';" |
    runuser -u firebird -- env FIREBIRD="$root" FIREBIRD_LOCK="$work/lock" \
      "$FB_ISQL" -q "$root/$FB_SECDB_NAME" > /dev/null
  echo "demo server: $root (RemoteServicePort = $fb_port, RemoteBindAddress = 127.0.0.1," \
    "UdfAccess = Restrict $root/UDF)"

  step "SMTP catcher on 127.0.0.1:$smtp_port (aiosmtpd, as user nobody)"
  mail="$work/mail"
  install -d -o nobody -g nogroup -m 0755 "$mail" "$mail/new" "$mail/cur" "$mail/tmp"
  ( cd / && exec setpriv --reuid=nobody --regid=nogroup --clear-groups \
      env -i PATH=/usr/bin:/bin LANG=C.UTF-8 \
      "$PYTHON" -m aiosmtpd -n -l "127.0.0.1:$smtp_port" -c aiosmtpd.handlers.Mailbox "$mail" ) \
    > "$work/aiosmtpd.out" 2>&1 &
  catcher_pid=$!
  echo "$catcher_pid" >> "$pids"
  for _ in $(seq 100); do
    if timeout 2 bash -c "exec 3<> /dev/tcp/127.0.0.1/$smtp_port" 2> /dev/null; then break; fi
    kill -0 "$catcher_pid" 2> /dev/null || { cat "$work/aiosmtpd.out" >&2; exit 1; }
    sleep 0.1
  done
  echo "listening (pid $catcher_pid), mailbox $mail"

  # The private configuration: the catcher, and log level 4 so that sent mails are logged too.
  # Written in place, so the file keeps the owner and mode the setup script gave it.
  write_conf() {
    printf '[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port=%s\nlog_level=4\nsmtp_username=\nsmtp_password=\nbcc=\n\n' \
      "$1" > "$KORVALO_CONF"
  }
  write_conf "$smtp_port"
  echo "$KORVALO_CONF (private):"
  sed 's/^/    /' "$KORVALO_CONF"

  step "Firebird server on 127.0.0.1:$fb_port"
  ( cd / && exec setpriv --reuid=firebird --regid=firebird --init-groups "$FB_SERVER" ) \
    > "$work/firebird.out" 2>&1 &
  server_pid=$!
  echo "$server_pid $fb_port" >> "$pids"
  for _ in $(seq 100); do
    if "$FB_SVCMGR" "127.0.0.1/$fb_port:service_mgr" info_server_version > /dev/null 2>&1; then break; fi
    kill -0 "$server_pid" 2> /dev/null || { cat "$work/firebird.out" >&2; exit 1; }
    sleep 0.1
  done
  echo "started $FB_SERVER (pid $server_pid)"
  "$FB_SVCMGR" "127.0.0.1/$fb_port:service_mgr" info_server_version

  step "Demo database: SendMail declared, NOTIFICATIONS with its AFTER INSERT trigger"
  database="$work/db/korvalo-demo.fdb"
  dsn="127.0.0.1/$fb_port:$database"
  echo "CREATE DATABASE '$dsn' DEFAULT CHARACTER SET UTF8;" | isql-fb -q -bail
  isql-fb -q -bail -i sql/korvalo.sql "$dsn"
  isql-fb -q -bail -i sql/trigger-example.sql "$dsn"
  echo "$dsn: sql/korvalo.sql and sql/trigger-example.sql applied"

  # Waits until the mailbox holds N messages and prints the newest.
  show_message() {
    local want=$1 newest
    for _ in $(seq 100); do
      [ "$(find "$mail/new" -type f | wc -l)" -lt "$want" ] || break
      sleep 0.1
    done
    newest=$(ls -t "$mail/new" | head -n 1)
    [ -n "$newest" ] && [ "$(find "$mail/new" -type f | wc -l)" -ge "$want" ] ||
      { echo "demo: the message did not arrive at the catcher" >&2; exit 1; }
    echo "--- $mail/new/$newest"
    cat "$mail/new/$newest"
  }

  step "INSERT INTO NOTIFICATIONS (the trigger mails the row)"
  sql="INSERT INTO NOTIFICATIONS (SENDER, RECIPIENTS, SUBJECT, BODY) VALUES ('Korvalo Demo <demo@localhost>', 'Newcomer <newcomer@localhost>', 'Hello from a Firebird trigger', 'This message was sent by the AFTER INSERT trigger of NOTIFICATIONS.\nA second line,<br>and a third.');
COMMIT;
SET LIST ON;
SELECT ID, RESULT, SUBJECT, CREATED_AT FROM NOTIFICATIONS;"
  echo "$sql"
  out=$(echo "$sql" | isql-fb -q -bail "$dsn")
  echo "$out"
  grep -Eq '^RESULT[[:space:]]+1$' <<< "$out" || { echo "demo: SendMail did not return 1" >&2; exit 1; }
  show_message 1

  step "sql/korvalo-udr.sql, then KORVALO_SEND_MAIL (the UDR routine, UTF-8 text)"
  isql-fb -q -bail -i sql/korvalo-udr.sql "$dsn"
  sql="SELECT KORVALO_SEND_MAIL('Korvalo Demo <demo@localhost>', 'Newcomer <newcomer@localhost>', 'Grüße from the UDR module', 'Sent by KORVALO_SEND_MAIL of libKorvaloUdr.so.') AS RESULT FROM RDB\$DATABASE;"
  echo "$sql"
  out=$(echo "$sql" | isql-fb -q -bail -ch UTF8 "$dsn")
  echo "$out"
  grep -Eq '^[[:space:]]*1[[:space:]]*$' <<< "$out" || { echo "demo: KORVALO_SEND_MAIL did not return 1" >&2; exit 1; }
  show_message 2

  step "korvalo-send as user firebird (the server's account): the same call without a database"
  echo "runuser -u firebird -- korvalo-send 'Db <db@localhost>' 'admin@localhost' 'From korvalo-send' 'first line\\nsecond line'"
  runuser -u firebird -- "$work/bin/korvalo-send" 'Db <db@localhost>' 'admin@localhost' \
    'From korvalo-send' 'first line\nsecond line'
  show_message 3

  step "A mail that fails: smtp_port=$dead_port, where nothing listens"
  write_conf "$dead_port"
  set +e
  runuser -u firebird -- "$work/bin/korvalo-send" 'Db <db@localhost>' 'admin@localhost' \
    'Not delivered' 'This one fails.'
  rc=$?
  set -e
  write_conf "$smtp_port"
  [ "$rc" -ne 0 ] || { echo "demo: the call to a closed port did not fail" >&2; exit 1; }
  echo "korvalo-send: exit status $rc (the result -2: composing or delivering failed)"

  step "$KORVALO_LOG (private), every line of this demo"
  cat "$KORVALO_LOG"
  grep -q '#ERROR (-2)# - Socket Error # 111' "$KORVALO_LOG" ||
    { echo "demo: the failure is not in the log" >&2; exit 1; }
  cat << EOF

How to read it:
  - Each entry starts with the local time stamp and " - ".
  - With log_level 4, a sent mail writes three lines: "OK -  To:" with the recipients as passed
    (level 2), "From: ... Subject: ..." (level 3) and "SMTP: host: port" (level 4). With the
    default log_level 0 only errors are written.
  - "#ERROR (-2)# - " is a mail that was not delivered (SendMail returned -2); "#ERROR (-1)# - "
    a configuration file that could not be read or rewritten (-1, nothing sent).
  - Before it, at log_level 2 to 4, a failed call names its recipients, sender and subject, and
    server in "NOT SENT - ..." lines (never the "OK -  To:" line of a sent mail).
  - The rest is the reason, and it may span lines, each further line starting with two blanks:
    "Socket Error # 111" / "  Connection refused."
    means nothing listens at smtp_host:smtp_port ($KORVALO_CONF); check with
    'ss -ltn' and the host and port there. The README's troubleshooting table lists the others.
EOF

  if [ -f scripts/demo-outbox.sh ]; then
    step "scripts/demo-outbox.sh"
    export KORVALO_DEMO_DSN="$dsn" KORVALO_DEMO_FB_PORT="$fb_port" KORVALO_DEMO_SMTP_PORT="$smtp_port"
    export KORVALO_DEMO_MAILDIR="$mail" KORVALO_DEMO_WORK="$work/outbox" KORVALO_DEMO_BUILD="$top/build"
    export KORVALO_DEMO_SOURCE="$top"
    mkdir -p "$KORVALO_DEMO_WORK"
    chmod 0755 "$KORVALO_DEMO_WORK"
    bash scripts/demo-outbox.sh "$KORVALO_DEMO_BUILD" "$dsn" "$smtp_port" "$mail"
  fi

  step "Stopping what the demo started"
  exit 0
fi

# ================================================================================================
# Outside: packages and build, then the namespace; afterwards every trace is removed.
# ================================================================================================
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo > /dev/null; then exec sudo "$0" "$@"; fi
  echo "demo: needs root (installs packages, runs servers in a private mount namespace)" >&2
  exit 1
fi
started=$(date +%s.%N)

work=$(mktemp -d /tmp/korvalo-demo.XXXXXX)
chmod 0755 "$work"
inner_pid=""
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  set +e
  # Stopped by a signal: the namespace stops its own processes when told to; the pid file has
  # the ones it could not.
  if [ -n "$inner_pid" ]; then
    kill -TERM "$inner_pid" 2> /dev/null
    wait "$inner_pid" 2> /dev/null
  fi
  stop_pids "$work/pids"
  rm -rf "$work"
  if [ "$rc" -eq 0 ]; then
    awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "\ndemo: done in %.1f s\n", b - a }'
  else
    echo "demo: failed (exit status $rc); everything it started is stopped" >&2
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step "Packages and build"
scripts/install-deps.sh scripts/packages-build.txt scripts/packages-demo.txt
scripts/setup-firebird.sh --packages-only
# A Release build without the tests (their packages are the test command's to install), unless
# build/ is already configured (the test command's build is kept as it is).
build_type=()
[ -f build/CMakeCache.txt ] || build_type=(-DCMAKE_BUILD_TYPE=Release -DKORVALO_TESTS=OFF)
cmake -S . -B build -G Ninja "${build_type[@]}" > /dev/null
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
targets=(Korvalo KorvaloUdr korvalo-send)
[ -f scripts/demo-outbox.sh ] && targets+=(korvalo-outbox)
cmake --build build -j "$jobs" --target "${targets[@]}"
for f in libKorvalo.so libKorvaloUdr.so korvalo-send; do
  [ -f "build/$f" ] || { echo "demo: build/$f was not built" >&2; exit 1; }
done
# Copies the server's account can read wherever this tree lives.
install -d -m 0755 "$work/bin"
install -m 0755 build/korvalo-send "$work/bin/korvalo-send"
install -m 0644 build/libKorvalo.so "$work/bin/libKorvalo.so"
install -m 0644 build/libKorvaloUdr.so "$work/bin/libKorvaloUdr.so"

# Private propagation: no mount made inside reaches the machine. It needs "/" to be a mount
# point, as it is on a real machine (a chroot needs its directory bind-mounted onto itself).
if ! unshare --mount --propagation private true; then
  echo "demo: cannot make a private mount namespace here (unshare --mount --propagation private);" \
    "inside a chroot, bind-mount its directory onto itself first" >&2
  exit 1
fi
unshare --mount --propagation private "$0" --in-namespace "$work" &
inner_pid=$!
wait "$inner_pid"
