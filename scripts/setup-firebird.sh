#!/usr/bin/env bash
# Installs Debian's Firebird (3.0 on Debian 12, 4.0 on Debian 13; scripts/firebird-layout.sh)
# and prepares it to load Korvalo's modules: UdfAccess, the bind address (Debian's "localhost" is
# [::1] only where /etc/hosts has the ::1 line), the modules in Firebird's directories,
# /etc/Korvalo.conf and /var/log/Korvalo.log; then starts the server, or restarts it once when it
# runs on older settings or modules, and says why. Prints every change it makes; a second run
# changes nothing.
#
# Usage: scripts/setup-firebird.sh [--packages-only] [path/to/libKorvalo.so]
#   --packages-only   install the packages (and the first-install SYSDBA password), nothing else
#   LIBRARY           module to install into the module directory when it differs from the one
#                     there; libKorvaloUdr.so beside it goes into plugins/udr. Without it the
#                     modules `cmake --install` put there are used.
#
# Overridable for a private server tree (the end-to-end test uses them):
#   FB_CONF      firebird.conf to edit        (default /etc/firebird/VERSION/firebird.conf)
#   FB_UDF_DIR   module directory             (default /usr/lib/MULTIARCH/firebird/VERSION/UDF)
#   FB_UDR_DIR   UDR plug-in directory        (default /usr/lib/MULTIARCH/firebird/VERSION/plugins/udr)
#   FB_PIDFILE   pid file of a running server (default /run/firebirdVERSION/firebird.pid)
#   KORVALO_FIREBIRD  3.0 or 4.0: which Firebird (default: the installed one, else the release's)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# A private tree (FB_CONF given) is not this host's server: never start or restart that one.
private_tree=0
[ -z "${FB_CONF:-}" ] || private_tree=1
. "$here/firebird-layout.sh"
SYSDBA_FILE=$FB_SYSDBA_FILE
KORVALO_CONF=/etc/Korvalo.conf
KORVALO_LOG=/var/log/Korvalo.log

packages_only=0
library=""
for arg in "$@"; do
  case "$arg" in
    --packages-only) packages_only=1 ;;
    -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
    -*) echo "setup-firebird: unknown option $arg" >&2; exit 2 ;;
    *) library=$arg ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "setup-firebird: needs root (it installs packages and writes below /etc)" >&2
  exit 1
fi
if [ -n "$library" ] && [ ! -f "$library" ]; then
  echo "setup-firebird: no such library: $library" >&2
  exit 1
fi

changes=0
changed() { echo "setup-firebird: changed: $*"; changes=$((changes + 1)); }

# --- Packages ---------------------------------------------------------------------------------
# On the first install Debian's postinst sets the SYSDBA password from debconf; without an answer
# it picks 8 hex digits of its own. Preset a longer random one instead. Debian writes it to
# SYSDBA.password (root only) and then clears the debconf answer; it is never printed here.
if ! fb_installed "firebird$FB_VERSION-server"; then
  if ! grep -qs '^ *ISC_PASSWORD=..*' "$SYSDBA_FILE"; then
    password=$(head -c 256 /dev/urandom | tr -dc 'A-Za-z0-9' | head -c 24)
    echo "firebird$FB_VERSION-server shared/firebird/sysdba_password/first_install password $password" |
      debconf-set-selections
    unset password
    changed "SYSDBA password generated for the first install; Debian keeps it in $SYSDBA_FILE (root only)"
  fi
fi
list=$(mktemp)
printf '%s\n' $FB_PACKAGES > "$list"
missing=$("$here/install-deps.sh" "$list" | sed -n 's/^Installing: //p')
rm -f "$list"
[ -z "$missing" ] || changed "installed packages: $missing"
[ "$packages_only" -eq 0 ] || exit 0

# --- UdfAccess --------------------------------------------------------------------------------
# Legacy external functions are off by default (UdfAccess = None). "Restrict UDF" admits modules
# from the UDF directory below Firebird's root only. The server reads it when it starts.
conf_changed=0
current=$(sed -n 's/^[[:space:]]*UdfAccess[[:space:]]*=[[:space:]]*//p' "$FB_CONF" | tail -n 1 |
  sed 's/[[:space:]]*$//')
wanted=""
case "$current" in
  "" | [Nn][Oo][Nn][Ee]) wanted="Restrict UDF" ;;
  [Ff][Uu][Ll][Ll]) ;;  # every module is already admitted
  [Rr][Ee][Ss][Tt][Rr][Ii][Cc][Tt]*)
    list=${current#* }
    if ! printf '%s\n' "$list" | tr ';' '\n' | sed 's/^[[:space:]]*//; s/[[:space:]]*$//' |
        grep -qx 'UDF'; then
      wanted="Restrict $list;UDF"
    fi ;;
  *) echo "setup-firebird: $FB_CONF: unexpected UdfAccess = $current; left as it is" >&2 ;;
esac
if [ -n "$wanted" ]; then
  # Rewrite in place so that owner, mode and inode of the configuration file stay.
  tmp=$(mktemp)
  if grep -q '^[[:space:]]*UdfAccess[[:space:]]*=' "$FB_CONF"; then
    sed "s/^[[:space:]]*UdfAccess[[:space:]]*=.*/UdfAccess = $wanted/" "$FB_CONF" > "$tmp"
  else
    { cat "$FB_CONF"; echo "UdfAccess = $wanted"; } > "$tmp"
  fi
  cat "$tmp" > "$FB_CONF"
  rm -f "$tmp"
  changed "$FB_CONF: UdfAccess = $wanted (was: ${current:-not set, i.e. None})"
  conf_changed=1
fi

# --- RemoteBindAddress ------------------------------------------------------------------------
# Debian's firebird.conf binds the server to "localhost". On a machine whose /etc/hosts has the
# standard "::1 localhost ip6-localhost ip6-loopback" line that name resolves to ::1 first, the
# server listens on [::1] only, and a client connecting to 127.0.0.1 gets "Unable to complete
# network request". Bind to 127.0.0.1 instead: clients connecting to 127.0.0.1 and to localhost
# (the client tries every address of the name) both reach it. Any other value is left alone.
bind=$(sed -n 's/^[[:space:]]*RemoteBindAddress[[:space:]]*=[[:space:]]*//p' "$FB_CONF" | tail -n 1 |
  sed 's/[[:space:]]*$//')
if [ "${bind,,}" = localhost ]; then
  first=$(getent ahosts localhost | awk 'NR == 1 { print $1 }')
  if [ "$first" != 127.0.0.1 ]; then
    tmp=$(mktemp)
    sed "s/^[[:space:]]*RemoteBindAddress[[:space:]]*=.*/RemoteBindAddress = 127.0.0.1/" "$FB_CONF" > "$tmp"
    cat "$tmp" > "$FB_CONF"
    rm -f "$tmp"
    changed "$FB_CONF: RemoteBindAddress = 127.0.0.1 (was: $bind, which this machine resolves to" \
      "${first:-nothing} first, so the server listened on that address only and clients connecting" \
      "to 127.0.0.1 failed with \"Unable to complete network request\")"
    conf_changed=1
  fi
fi

# --- Modules ----------------------------------------------------------------------------------
# install(1) writes a new file and renames it into place: a server that has the old module mapped
# keeps its copy intact, and the next server start loads the new one (see the end).
module="$FB_UDF_DIR/libKorvalo.so"
if [ -n "$library" ]; then
  if ! cmp -s "$library" "$module"; then
    install -d -m 0755 "$FB_UDF_DIR"
    install -m 0644 "$library" "$module"
    changed "installed $module"
  fi
  FB_UDR_DIR="$FB_UDR_DIR" "$here/install-udr.sh" --optional --no-restart \
    "$(dirname "$library")/libKorvaloUdr.so" | sed 's/^install-udr: changed: /setup-firebird: changed: /'
elif [ ! -e "$module" ] && [ ! -e "$FB_UDR_DIR/libKorvaloUdr.so" ]; then
  echo "setup-firebird: note: neither $module nor $FB_UDR_DIR/libKorvaloUdr.so is installed yet" \
    "(cmake --install build, or pass build/libKorvalo.so)"
fi

# --- Configuration file and activity log ------------------------------------------------------
# The library runs as user firebird, rewrites its configuration on every call (in place: it cannot
# create files in /etc) and appends to its log. The configuration may hold an SMTP password: 0600.
if [ ! -e "$KORVALO_CONF" ]; then
  install -o firebird -g firebird -m 0600 /dev/null "$KORVALO_CONF"
  printf '[Korvalo]\nsmtp_host=127.0.0.1\nsmtp_port=25\nlog_level=0\nsmtp_username=\nsmtp_password=\nbcc=\n\n' \
    > "$KORVALO_CONF"
  changed "created $KORVALO_CONF (owner firebird, mode 0600, default settings)"
elif ! setpriv --reuid=firebird --regid=firebird --init-groups test -r "$KORVALO_CONF" -a -w "$KORVALO_CONF"; then
  echo "setup-firebird: warning: user firebird cannot read and write $KORVALO_CONF; every call will" \
    "return -1 (left unchanged: chown firebird:firebird $KORVALO_CONF && chmod 0600 $KORVALO_CONF)" >&2
fi
if [ ! -e "$KORVALO_LOG" ]; then
  install -o firebird -g adm -m 0640 /dev/null "$KORVALO_LOG"
  changed "created $KORVALO_LOG (owner firebird, group adm, mode 0640)"
fi

# --- The server: started, or restarted once when it runs on older settings or modules ----------
# It reads firebird.conf and loads a module only when it starts; a module file written after the
# running server started is one it has not loaded.
server_pid=""
if [ -s "$FB_PIDFILE" ] && kill -0 "$(cat "$FB_PIDFILE")" 2> /dev/null; then
  server_pid=$(cat "$FB_PIDFILE")
fi
reasons=()
[ "$conf_changed" -eq 0 ] || reasons+=("$FB_CONF changed")
if [ -n "$server_pid" ]; then
  # The server's start: its guard writes the pid file as it starts it (/proc's start time is
  # relative to a boot time that the kernel gives in whole seconds only).
  started_at=$(stat -c %.9Y "$FB_PIDFILE")
  for m in "$module" "$FB_UDR_DIR/libKorvaloUdr.so"; do
    if [ -e "$m" ] && awk -v m="$(stat -c %.3Y "$m")" -v s="$started_at" 'BEGIN { exit !(m > s) }'; then
      reasons+=("$(basename "$m") is newer than the running server")
    fi
  done
fi
fb_service() {
  if [ -d /run/systemd/system ]; then
    systemctl "$1" "$FB_SERVICE"
  else
    "/etc/init.d/$FB_SERVICE" "$1"
  fi
}
wait_for_server() {
  local i port
  port=$(cat "$FB_ETC"/*.conf 2> /dev/null |
    sed -n 's/^[[:space:]]*RemoteServicePort[[:space:]]*=[[:space:]]*\([0-9][0-9]*\).*/\1/p' | tail -n 1)
  port=${port:-3050}
  for i in $(seq 100); do
    if [ -s "$FB_PIDFILE" ] && kill -0 "$(cat "$FB_PIDFILE")" 2> /dev/null &&
      timeout 2 bash -c "exec 3<> /dev/tcp/127.0.0.1/$port" 2> /dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "setup-firebird: Firebird $FB_VERSION does not answer on 127.0.0.1:$port after 10 s;" \
    "see 'journalctl -u $FB_SERVICE' or /var/log/firebird/" >&2
  return 1
}
if [ "$private_tree" -eq 1 ]; then
  :  # the caller runs the server of a private tree itself
elif [ -z "$server_pid" ]; then
  fb_service start > /dev/null
  wait_for_server
  changed "started Firebird $FB_VERSION ($FB_SERVICE), which was not running"
elif [ ${#reasons[@]} -gt 0 ]; then
  fb_service restart > /dev/null
  wait_for_server
  why=$(printf '%s; ' "${reasons[@]}")
  changed "restarted Firebird $FB_VERSION once, so that it loads what changed: ${why%; }"
fi

[ "$changes" -gt 0 ] || echo "setup-firebird: nothing to change"
