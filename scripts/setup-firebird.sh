#!/usr/bin/env bash
# Installs Firebird 3 from Debian and prepares it to load libKorvalo.so: UdfAccess, the bind address
# (Debian's "localhost" is [::1] only where /etc/hosts has the ::1 line), the module in
# Firebird's module directory, /etc/Korvalo.conf and /var/log/Korvalo.log. Prints every change it
# makes; a second run changes nothing.
#
# Usage: scripts/setup-firebird.sh [--packages-only] [path/to/libKorvalo.so]
#   --packages-only   install the packages (and the first-install SYSDBA password), nothing else
#   LIBRARY           module to install into the module directory when it differs from the one there
#
# Overridable for a private server tree (the end-to-end test uses them):
#   FB_CONF      firebird.conf to edit        (default /etc/firebird/3.0/firebird.conf)
#   FB_UDF_DIR   module directory             (default /usr/lib/x86_64-linux-gnu/firebird/3.0/UDF)
#   FB_PIDFILE   pid file of a running server (default /run/firebird3.0/firebird.pid)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

FB_CONF=${FB_CONF:-/etc/firebird/3.0/firebird.conf}
FB_UDF_DIR=${FB_UDF_DIR:-/usr/lib/x86_64-linux-gnu/firebird/3.0/UDF}
FB_PIDFILE=${FB_PIDFILE:-/run/firebird3.0/firebird.pid}
SYSDBA_FILE=/etc/firebird/3.0/SYSDBA.password
KORVALO_CONF=/etc/Korvalo.conf
KORVALO_LOG=/var/log/Korvalo.log

packages_only=0
library=""
for arg in "$@"; do
  case "$arg" in
    --packages-only) packages_only=1 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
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
if ! dpkg-query -W -f='${Status}' firebird3.0-server 2>/dev/null | grep -q 'install ok installed'; then
  if ! grep -qs '^ *ISC_PASSWORD=..*' "$SYSDBA_FILE"; then
    password=$(head -c 256 /dev/urandom | tr -dc 'A-Za-z0-9' | head -c 24)
    echo "firebird3.0-server shared/firebird/sysdba_password/first_install password $password" |
      debconf-set-selections
    unset password
    changed "SYSDBA password generated for the first install; Debian keeps it in $SYSDBA_FILE (root only)"
  fi
fi
missing=$("$here/install-deps.sh" "$here/packages-firebird.txt" | sed -n 's/^Installing: //p')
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

# --- Module -----------------------------------------------------------------------------------
# install(1) writes a new file and renames it into place: a server that has the old module mapped
# keeps its copy intact, and the next server start loads the new one.
module="$FB_UDF_DIR/libKorvalo.so"
if [ -n "$library" ]; then
  if ! cmp -s "$library" "$module"; then
    install -d -m 0755 "$FB_UDF_DIR"
    install -m 0644 "$library" "$module"
    changed "installed $module"
    conf_changed=1
  fi
elif [ ! -e "$module" ]; then
  echo "setup-firebird: note: $module is not installed yet (cmake --install build, or pass the library)"
fi
[ -z "$library" ] || "$here/install-udr.sh" --optional "$(dirname "$library")/libKorvaloUdr.so"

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

# --- A running server picks the changes up only when it starts ----------------------------------
if [ "$conf_changed" -eq 1 ] && [ -s "$FB_PIDFILE" ] && kill -0 "$(cat "$FB_PIDFILE")" 2>/dev/null; then
  if [ -d /run/systemd/system ]; then
    systemctl restart firebird3.0
  else
    /etc/init.d/firebird3.0 restart
  fi
  changed "restarted the Firebird server so that it loads the new settings"
fi

[ "$changes" -gt 0 ] || echo "setup-firebird: nothing to change"
