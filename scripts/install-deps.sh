#!/usr/bin/env bash
# Installs, with apt-get, every package of the given lists (default: scripts/packages-build.txt
# and scripts/packages.txt, what building and testing need) that is not installed yet. Does
# nothing when all are present. A line "NAME CODENAME[,CODENAME...]" counts only on those Debian
# releases (a package whose name differs between Debian 12 and 13).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=("$@")
[ ${#lists[@]} -gt 0 ] || lists=("$here/packages-build.txt" "$here/packages.txt")
release=$(. /etc/os-release 2> /dev/null && echo "${VERSION_CODENAME:-}")

missing=()
for list in "${lists[@]}"; do
  while read -r pkg only _; do
    case "$pkg" in ''|'#'*) continue ;; esac
    if [ -n "$only" ] && [[ ",$only," != *",$release,"* ]]; then continue; fi
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done < "$list"
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
# Postfix is wanted only for its smtp-sink test server: never configure a mail system.
echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
