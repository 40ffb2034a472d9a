#!/usr/bin/env bash
# Installs libKorvaloUdr.so into the UDR plug-in directory (plugins/udr) of every Firebird
# installed here (3.0, 4.0, ...), creating the directory where the package has none. Prints
# every change it makes; a second run changes nothing. A server that has an older module loaded
# keeps it until it restarts; the script restarts a running server it knows of.
#
# Usage: scripts/install-udr.sh [--optional] [--no-restart] path/to/libKorvaloUdr.so
#   --optional     a missing module is a note, not an error (setup-firebird.sh passes it)
#   --no-restart   leave the servers running (setup-firebird.sh restarts its one server once)
#
# Overridable for a private server tree (the end-to-end tests use them):
#   FB_UDR_DIR   the one plug-in directory to install into (default: plugins/udr of each
#                /usr/lib/x86_64-linux-gnu/firebird/*/)
#   FB_PIDFILE   pid file of a running server (default /run/firebird<version>/firebird.pid)
set -euo pipefail

optional=0
restart=1
module=""
for arg in "$@"; do
  case "$arg" in
    --optional) optional=1 ;;
    --no-restart) restart=0 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    -*) echo "install-udr: unknown option $arg" >&2; exit 2 ;;
    *) module=$arg ;;
  esac
done
if [ -z "$module" ]; then
  echo "usage: $0 [--optional] path/to/libKorvaloUdr.so" >&2
  exit 2
fi
if [ ! -f "$module" ]; then
  if [ "$optional" -eq 1 ]; then
    echo "install-udr: note: $module not built; the UDR module is not installed"
    exit 0
  fi
  echo "install-udr: no such module: $module" >&2
  exit 1
fi

targets=()
if [ -n "${FB_UDR_DIR:-}" ]; then
  targets=("$FB_UDR_DIR")
else
  for root in /usr/lib/x86_64-linux-gnu/firebird/*/; do
    [ -d "$root/plugins" ] && targets+=("${root%/}/plugins/udr")
  done
fi
if [ "${#targets[@]}" -eq 0 ]; then
  echo "install-udr: no Firebird installed here (no /usr/lib/x86_64-linux-gnu/firebird/*/plugins)" >&2
  exit 1
fi

changes=0
for dir in "${targets[@]}"; do
  target="$dir/libKorvaloUdr.so"
  cmp -s "$module" "$target" && continue
  install -d -m 0755 "$dir"
  # install(1) writes a new file and renames it into place: a server that has the old module
  # mapped keeps its copy intact, and the next server start loads the new one.
  install -m 0644 "$module" "$target"
  echo "install-udr: changed: installed $target"
  changes=$((changes + 1))
  version=$(basename "$(dirname "$(dirname "$dir")")")
  pidfile=${FB_PIDFILE:-/run/firebird$version/firebird.pid}
  if [ "$restart" -eq 1 ] && [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
    if [ -d /run/systemd/system ]; then
      systemctl restart "firebird$version"
    else
      "/etc/init.d/firebird$version" restart
    fi
    echo "install-udr: changed: restarted Firebird $version so that it loads the new module"
  fi
done
[ "$changes" -gt 0 ] || echo "install-udr: nothing to change"
