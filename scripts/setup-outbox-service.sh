#!/usr/bin/env bash
# Sets up the korvalo-outbox service for one database: the service's own login (created, or its
# password set, in the server's security database; needs the server's SYSDBA), granted only what
# the worker does on the outbox (SELECT, UPDATE, DELETE on KORVALO_OUTBOX, SELECT on
# KORVALO_OUTBOX_VERSION); its password in
# /etc/korvalo-outbox.password (owner firebird, mode 0600); the database and login in
# /etc/default/korvalo-outbox, which the unit reads; a drop-in that wants this host's Firebird
# unit when the database is on this host; then enables and (re)starts the unit where systemd
# runs. Prints every change it makes. Every worker of one outbox must use this one login.
#
# Usage: scripts/setup-outbox-service.sh [--login NAME] [--no-start] DATABASE
#   DATABASE      host:/path, host/port:/path, or a path on this host (then localhost:/path)
#   --login NAME  the service's login (default KORVALO)
#   --no-start    write everything, enable nothing
# SYSDBA's credentials come from ISC_USER and ISC_PASSWORD when set, else from Debian's
# SYSDBA.password of this host's Firebird. The outbox must exist (sql/outbox.sql).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/firebird-layout.sh"

login=KORVALO
start=1
database=""
while [ $# -gt 0 ]; do
  case "$1" in
    --login) login=${2:?--login NAME}; shift ;;
    --no-start) start=0 ;;
    -h | --help) sed -n '2,16p' "$0"; exit 0 ;;
    -*) echo "setup-outbox-service: unknown option $1" >&2; exit 2 ;;
    *) database=$1 ;;
  esac
  shift
done
[ -n "$database" ] || { echo "usage: $0 [--login NAME] [--no-start] DATABASE" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "setup-outbox-service: needs root" >&2; exit 1; }
[[ "$login" =~ ^[A-Za-z][A-Za-z0-9_]*$ ]] || { echo "setup-outbox-service: bad login name $login" >&2; exit 2; }
login=${login^^}
case "$database" in
  /*) database="localhost:$database" ;;
esac
host=${database%%:*}
host=${host%%/*}

PASSWORD_FILE=/etc/korvalo-outbox.password
ENV_FILE=/etc/default/korvalo-outbox
DROPIN=/etc/systemd/system/korvalo-outbox.service.d/firebird.conf
WORKER=${KORVALO_OUTBOX_BIN:-$(command -v korvalo-outbox || echo /usr/local/bin/korvalo-outbox)}
changes=0
changed() { echo "setup-outbox-service: changed: $*"; changes=$((changes + 1)); }

if [ -z "${ISC_USER:-}" ] || [ -z "${ISC_PASSWORD:-}" ]; then
  [ -r "$FB_SYSDBA_FILE" ] || {
    echo "setup-outbox-service: no ISC_USER/ISC_PASSWORD and no $FB_SYSDBA_FILE" >&2
    exit 1
  }
  set -a
  . "$FB_SYSDBA_FILE"
  set +a
fi
sql() { isql-fb -q -bail -ch UTF8 "$database"; }

# --- The outbox must be there ---------------------------------------------------------------
tables=$(echo "SELECT COUNT(*) FROM RDB\$RELATIONS WHERE RDB\$RELATION_NAME = 'KORVALO_OUTBOX';" |
  sql | tr -dc '0-9')
if [ "${tables: -1}" != 1 ]; then
  echo "setup-outbox-service: $database has no table KORVALO_OUTBOX; first run" \
    "isql-fb -q -bail -i sql/outbox.sql $database" >&2
  exit 1
fi

# --- The login and its password file ----------------------------------------------------------
# A password already written is kept, so that a second run changes no running worker's login.
password=""
[ ! -s "$PASSWORD_FILE" ] || password=$(head -n 1 "$PASSWORD_FILE")
if [ -z "$password" ]; then
  password=$(head -c 256 /dev/urandom | tr -dc 'A-Za-z0-9' | head -c 24)
  install -o firebird -g firebird -m 0600 /dev/null "$PASSWORD_FILE"
  printf '%s\n' "$password" > "$PASSWORD_FILE"
  changed "wrote a new password for login $login into $PASSWORD_FILE (owner firebird, mode 0600)"
else
  chown firebird:firebird "$PASSWORD_FILE"
  chmod 0600 "$PASSWORD_FILE"
fi
# The worker claims and marks rows (SELECT, UPDATE), purges sent ones (DELETE), checks the
# table's layout version (SELECT on KORVALO_OUTBOX_VERSION, where the outbox has one) and reads
# the files and limits of layout 3; nothing else.
grants="GRANT SELECT, UPDATE, DELETE ON KORVALO_OUTBOX TO USER $login;"
granted="SELECT, UPDATE, DELETE on KORVALO_OUTBOX"
# grant_where_present TABLE RIGHTS: RIGHTS on TABLE for the login, when the outbox has the table
# (each came with a later layout; an older outbox is served as it is).
grant_where_present() {
  local present
  present=$(echo "SELECT COUNT(*) FROM RDB\$RELATIONS WHERE RDB\$RELATION_NAME = '$1';" |
    sql | tr -dc '0-9')
  if [ "${present: -1}" = 1 ]; then
    grants="$grants
GRANT $2 ON $1 TO USER $login;"
    granted="$granted, $2 on $1"
  fi
}
grant_where_present KORVALO_OUTBOX_VERSION "SELECT"
# Layout 3: the worker reads the files of a row (and its purge deletes them with the row) and
# the database's max_message_size.
grant_where_present KORVALO_OUTBOX_ATTACHMENT "SELECT, DELETE"
grant_where_present KORVALO_SETTINGS "SELECT"
# Layout 4: the worker writes its events into KORVALO_EVENT_LOG and purges old ones.
grant_where_present KORVALO_EVENT_LOG "SELECT, INSERT, DELETE"
# Layout 6: the worker counts what each relay took, and purges that count.
grant_where_present KORVALO_RELAY_USAGE "SELECT, INSERT, DELETE"
sql > /dev/null <<SQL
CREATE OR ALTER USER $login PASSWORD '$password' USING PLUGIN Srp;
COMMIT;
$grants
COMMIT;
SQL
echo "setup-outbox-service: login $login has its password; granted $granted"
unset password

# --- Environment file and drop-in -------------------------------------------------------------
options=""
[ ! -f "$ENV_FILE" ] || options=$(sed -n 's/^KORVALO_OPTIONS=//p' "$ENV_FILE" | tail -n 1)
env_text="# Written by scripts/setup-outbox-service.sh; read by korvalo-outbox.service.
# KORVALO_OPTIONS: further options of korvalo-outbox (see korvalo-outbox(1)), kept on a rerun.
KORVALO_DATABASE=$database
KORVALO_USER=$login
KORVALO_OPTIONS=$options"
if [ "$(cat "$ENV_FILE" 2> /dev/null)" != "$env_text" ]; then
  install -d -m 0755 "$(dirname "$ENV_FILE")"
  printf '%s\n' "$env_text" > "$ENV_FILE"
  chmod 0644 "$ENV_FILE"
  changed "$ENV_FILE: KORVALO_DATABASE=$database, KORVALO_USER=$login"
fi
case "${host,,}" in
  localhost | 127.* | ::1 | "$(hostname)" | "$(hostname -f 2> /dev/null || hostname)") local_db=1 ;;
  *) local_db=0 ;;
esac
if [ "$local_db" -eq 1 ]; then
  dropin_text="# Written by scripts/setup-outbox-service.sh: the database is on this host.
[Unit]
Wants=$FB_SERVICE.service
After=$FB_SERVICE.service"
  if [ "$(cat "$DROPIN" 2> /dev/null)" != "$dropin_text" ]; then
    install -d -m 0755 "$(dirname "$DROPIN")"
    printf '%s\n' "$dropin_text" > "$DROPIN"
    changed "$DROPIN: Wants=$FB_SERVICE.service (the database is on this host)"
  fi
elif [ -e "$DROPIN" ]; then
  rm -f "$DROPIN"
  changed "removed $DROPIN: the database is on $host, not on this host"
fi

# --- The login works: the worker's own status query with it -----------------------------------
set +e
status=$(runuser -u firebird -- "$WORKER" --database "$database" --user "$login" \
  --password-file "$PASSWORD_FILE" --status 2>&1)
rc=$?
set -e
echo "$status" | sed 's/^/    /'
if [ "$rc" -ge 2 ]; then
  echo "setup-outbox-service: korvalo-outbox --status as $login failed (exit $rc)" >&2
  exit 1
fi

# --- The unit -----------------------------------------------------------------------------------
if [ "$start" -eq 0 ]; then
  :
elif [ -d /run/systemd/system ]; then
  systemctl daemon-reload
  systemctl enable korvalo-outbox.service > /dev/null 2>&1
  systemctl restart korvalo-outbox.service
  changed "korvalo-outbox.service enabled and (re)started"
  systemctl --no-pager --lines=5 status korvalo-outbox.service || true
else
  echo "setup-outbox-service: systemd does not run here; run the service by hand:"
  echo "    runuser -u firebird -- $WORKER --database $database --user $login --password-file $PASSWORD_FILE"
fi
[ "$changes" -gt 0 ] || echo "setup-outbox-service: nothing to change"
