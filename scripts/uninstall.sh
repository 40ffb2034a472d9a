#!/usr/bin/env bash
# Removes Korvalo from this host and from the given databases. For each database it first lists
# what of yours depends on Korvalo's routines and tables (triggers, procedures, functions, views
# that call SendMail, KORVALO_SEND_MAIL, KORVALO_QUEUE_MAIL, KORVALO_QUEUE or use
# KORVALO_OUTBOX) and asks before it drops anything: then those objects and Korvalo's own
# (SendMail, the UDR routines, KORVALO_OUTBOX and its procedures and trigger). Then it stops and
# disables the services, drops the service's login, removes every file that cmake --install and
# the set-up scripts put on this host, sets UdfAccess back to None when no other module is in
# the UDF directory, and restarts Firebird once so that it unloads the modules.
#
# Usage: scripts/uninstall.sh [--yes] [--prefix DIR] [DATABASE...]
#   DATABASE      host:/path, host/port:/path or a path on this host, as SYSDBA (ISC_USER and
#                 ISC_PASSWORD, else Debian's SYSDBA.password)
#   --yes         do not ask
#   --prefix DIR  the install prefix of cmake --install (default /usr/local)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/firebird-layout.sh"

yes=0
prefix=/usr/local
databases=()
while [ $# -gt 0 ]; do
  case "$1" in
    --yes) yes=1 ;;
    --prefix) prefix=${2:?--prefix DIR}; shift ;;
    -h | --help) sed -n '2,17p' "$0"; exit 0 ;;
    -*) echo "uninstall: unknown option $1" >&2; exit 2 ;;
    /*) databases+=("localhost:$1") ;;
    *) databases+=("$1") ;;
  esac
  shift
done
[ "$(id -u)" -eq 0 ] || { echo "uninstall: needs root" >&2; exit 1; }
say() { echo "uninstall: $*"; }

if [ ${#databases[@]} -gt 0 ] && { [ -z "${ISC_USER:-}" ] || [ -z "${ISC_PASSWORD:-}" ]; }; then
  [ -r "$FB_SYSDBA_FILE" ] || { echo "uninstall: no ISC_USER/ISC_PASSWORD and no $FB_SYSDBA_FILE" >&2; exit 1; }
  set -a
  . "$FB_SYSDBA_FILE"
  set +a
fi
isql() { isql-fb -q -bail -ch UTF8 "$1"; }
query() { # DATABASE SQL: one value per line
  printf 'SET HEADING OFF;\n%s\n' "$2" | isql "$1" | tr -s ' ' | sed 's/^ //; s/ $//; /^$/d'
}

# Korvalo's own objects: the names its SQL scripts create.
ours="(TRIM(@) = 'SENDMAIL' OR TRIM(@) STARTING WITH 'KORVALO_')"
objects_sql="SELECT 'TRIGGER ' || TRIM(RDB\$TRIGGER_NAME) FROM RDB\$TRIGGERS WHERE COALESCE(RDB\$SYSTEM_FLAG, 0) = 0 AND ${ours//@/RDB\$TRIGGER_NAME};
SELECT 'PROCEDURE ' || TRIM(RDB\$PROCEDURE_NAME) FROM RDB\$PROCEDURES WHERE RDB\$PACKAGE_NAME IS NULL AND ${ours//@/RDB\$PROCEDURE_NAME};
SELECT IIF(RDB\$ENGINE_NAME IS NULL AND RDB\$MODULE_NAME IS NOT NULL, 'EXTERNAL FUNCTION ', 'FUNCTION ') || TRIM(RDB\$FUNCTION_NAME) FROM RDB\$FUNCTIONS WHERE RDB\$PACKAGE_NAME IS NULL AND ${ours//@/RDB\$FUNCTION_NAME};
SELECT IIF(RDB\$VIEW_BLR IS NULL, 'TABLE ', 'VIEW ') || TRIM(RDB\$RELATION_NAME) FROM RDB\$RELATIONS WHERE COALESCE(RDB\$SYSTEM_FLAG, 0) = 0 AND ${ours//@/RDB\$RELATION_NAME};
SELECT 'ROLE ' || TRIM(RDB\$ROLE_NAME) FROM RDB\$ROLES WHERE COALESCE(RDB\$SYSTEM_FLAG, 0) = 0 AND ${ours//@/RDB\$ROLE_NAME};"
# Objects of the user's that depend on them (RDB$DEPENDENT_TYPE 1 view, 2 trigger, 5 procedure,
# 15 function; a package, 18 or 19, is listed to be dropped by hand), less the triggers of
# Korvalo's own tables (their CHECK constraints), which go with the table.
dependents_sql="SELECT DISTINCT CASE D.RDB\$DEPENDENT_TYPE WHEN 1 THEN 'VIEW ' WHEN 2 THEN 'TRIGGER '
    WHEN 5 THEN 'PROCEDURE ' WHEN 15 THEN 'FUNCTION ' ELSE 'PACKAGE-OR-OTHER ' END || TRIM(D.RDB\$DEPENDENT_NAME)
    || ' (uses ' || TRIM(D.RDB\$DEPENDED_ON_NAME) || ')'
  FROM RDB\$DEPENDENCIES D
 WHERE ${ours//@/D.RDB\$DEPENDED_ON_NAME} AND NOT ${ours//@/D.RDB\$DEPENDENT_NAME}
   AND D.RDB\$DEPENDENT_TYPE IN (1, 2, 5, 15, 18, 19)
   AND NOT EXISTS (SELECT 1 FROM RDB\$TRIGGERS T WHERE T.RDB\$TRIGGER_NAME = D.RDB\$DEPENDENT_NAME
                   AND ${ours//@/T.RDB\$RELATION_NAME});"

declare -A drops
for db in "${databases[@]}"; do
  deps=$(query "$db" "$dependents_sql")
  objs=$(query "$db" "$objects_sql")
  echo "== $db"
  if [ -n "$deps" ]; then
    echo "   yours, depending on Korvalo (dropped too):"
    sed 's/^/     /' <<< "$deps"
  else
    echo "   nothing of yours depends on Korvalo"
  fi
  echo "   Korvalo's:"
  if [ -n "$objs" ]; then sed 's/^/     /' <<< "$objs"; else echo "     none"; fi
  if grep -q '^PACKAGE-OR-OTHER ' <<< "$deps"; then
    echo "uninstall: $db: a package or another object depends on Korvalo; drop it by hand first" >&2
    exit 1
  fi
  drops[$db]=$( { sed 's/ (uses .*//' <<< "$deps"; echo "$objs"; } | awk 'NF && !seen[$0]++')
done

units=$(for u in "$prefix"/lib/systemd/system/korvalo-*.service /etc/systemd/system/korvalo-*.service; do
  [ ! -e "$u" ] || basename "$u"
done | sort -u)
echo "== this host: the services ${units:-(none installed)}, Korvalo's files below $prefix, /etc,"
echo "   /var/log and Firebird's module directories"
if [ "$yes" -eq 0 ]; then
  read -r -p "Drop and remove all of the above? [y/N] " answer < /dev/tty
  [[ "$answer" =~ ^[Yy] ]] || { say "nothing changed"; exit 1; }
fi

# --- Services first, so that no worker delivers while its outbox goes -------------------------
for unit in $units; do
  if [ -d /run/systemd/system ]; then
    systemctl disable --now "$unit" > /dev/null 2>&1 || true
    say "stopped and disabled $unit"
  fi
done

# --- Databases: dependents, then Korvalo's objects; a drop that another still needs waits -------
for db in "${databases[@]}"; do
  pending=()
  while IFS= read -r line; do [ -z "$line" ] || pending+=("$line"); done <<< "${drops[$db]}"
  for _ in 1 2 3 4 5; do
    [ ${#pending[@]} -gt 0 ] || break
    left=()
    for obj in "${pending[@]}"; do
      if printf 'DROP %s;\nCOMMIT;\n' "$obj" | isql "$db" > /dev/null 2>&1; then
        say "$db: dropped $obj"
      else
        left+=("$obj")
      fi
    done
    pending=("${left[@]+"${left[@]}"}")
  done
  if [ ${#pending[@]} -gt 0 ]; then
    echo "uninstall: $db: could not drop: ${pending[*]}" >&2
    printf 'DROP %s;\n' "${pending[0]}" | isql "$db" >&2 || true
    exit 1
  fi
done

# --- The service's login ------------------------------------------------------------------------
env_file=/etc/default/korvalo-outbox
if [ -f "$env_file" ] && [ ${#databases[@]} -gt 0 ]; then
  login=$(sed -n 's/^KORVALO_USER=//p' "$env_file" | tail -n 1)
  if [ -n "$login" ] && printf 'DROP USER %s USING PLUGIN Srp;\nCOMMIT;\n' "$login" |
      isql "${databases[0]}" > /dev/null 2>&1; then
    say "dropped the login $login"
  fi
fi

# --- Files --------------------------------------------------------------------------------------
shopt -s nullglob
files=("$prefix"/bin/korvalo-* "$prefix"/share/man/man1/korvalo-*.1 "$prefix"/share/man/man8/korvalo-*.8
  "$prefix"/share/korvalo /var/lib/korvalo /etc/korvalo
  "$prefix"/share/doc/Korvalo "$prefix"/lib/systemd/system/korvalo-*.service
  /etc/systemd/system/korvalo-*.service /etc/systemd/system/korvalo-*.service.d
  /etc/systemd/system/*.wants/korvalo-*.service /etc/default/korvalo-* /etc/korvalo-*
  /etc/Korvalo.conf /var/log/Korvalo.log* /etc/logrotate.d/korvalo
  /usr/lib/*/firebird/*/UDF/libKorvalo.so /usr/lib/*/firebird/*/plugins/udr/libKorvaloUdr.so)
modules_removed=0
for f in "${files[@]}"; do
  rm -rf -- "$f"
  say "removed $f"
  case "$f" in *libKorvalo*.so) modules_removed=1 ;; esac
done
[ ! -d /run/systemd/system ] || systemctl daemon-reload

# --- Firebird: UdfAccess back to None when no other module needs it; one restart --------------
conf_changed=0
if [ -f "$FB_CONF" ] && grep -q '^[[:space:]]*UdfAccess[[:space:]]*=[[:space:]]*Restrict UDF[[:space:]]*$' "$FB_CONF" &&
    [ -z "$(ls -A "$FB_UDF_DIR" 2> /dev/null)" ]; then
  tmp=$(mktemp)
  sed 's/^[[:space:]]*UdfAccess[[:space:]]*=.*/UdfAccess = None/' "$FB_CONF" > "$tmp"
  cat "$tmp" > "$FB_CONF"
  rm -f "$tmp"
  say "$FB_CONF: UdfAccess = None again (no other module in $FB_UDF_DIR)"
  conf_changed=1
elif [ -f "$FB_CONF" ] && grep -q '^[[:space:]]*UdfAccess[[:space:]]*=[[:space:]]*Restrict UDF[[:space:]]*$' "$FB_CONF"; then
  say "$FB_CONF: UdfAccess = Restrict UDF left as it is: $FB_UDF_DIR holds other modules" \
    "($(ls "$FB_UDF_DIR" | tr '\n' ' '| sed 's/ $//')); set UdfAccess = None when nothing uses them"
fi
if [ -s "$FB_PIDFILE" ] && kill -0 "$(cat "$FB_PIDFILE")" 2> /dev/null &&
    { [ "$modules_removed" -eq 1 ] || [ "$conf_changed" -eq 1 ]; }; then
  if [ -d /run/systemd/system ]; then systemctl restart "$FB_SERVICE"; else "/etc/init.d/$FB_SERVICE" restart > /dev/null; fi
  say "restarted Firebird $FB_VERSION once, so that it unloads Korvalo's modules"
fi
running=$(pgrep -x korvalo-outbox || true)
if [ -n "$running" ]; then
  echo "uninstall: korvalo-outbox still runs outside systemd (pid $(echo $running)); stop it with kill" >&2
  exit 1
fi
say "done"
