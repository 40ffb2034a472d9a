#!/usr/bin/env bash
# The Firebird of this host and where Debian puts its files. Debian 12 has Firebird 3.0; Debian
# 13 has 3.0 and 4.0, and its firebird-dev, isql-fb and fbsvcmgr are 4.0's, so 4.0 is the one
# to use there. The installed server wins over the release's default; KORVALO_FIREBIRD=3.0 or
# 4.0 chooses.
#
# Sourced: sets FB_VERSION (3.0 or 4.0) and the FB_* paths below; a variable already set in the
# environment is kept (the end-to-end tests point them at a private tree).
# Run: scripts/firebird-layout.sh           prints the version
#      scripts/firebird-layout.sh --all     prints every variable, NAME=value, one a line

fb_installed() { dpkg-query -W -f='${Status}' "$1" 2> /dev/null | grep -q 'install ok installed'; }

if [ -z "${FB_VERSION:-}" ]; then
  FB_VERSION=${KORVALO_FIREBIRD:-}
  if [ -z "$FB_VERSION" ]; then
    if fb_installed firebird4.0-server; then
      FB_VERSION=4.0
    elif fb_installed firebird3.0-server; then
      FB_VERSION=3.0
    else
      case "$(. /etc/os-release 2> /dev/null && echo "${VERSION_CODENAME:-}")" in
        bookworm) FB_VERSION=3.0 ;;
        *) FB_VERSION=4.0 ;;  # trixie and later
      esac
    fi
  fi
fi
case "$FB_VERSION" in
  3.0 | 4.0) ;;
  *) echo "firebird-layout: unknown Firebird version '$FB_VERSION' (3.0 or 4.0)" >&2; return 2 2> /dev/null || exit 2 ;;
esac
fb_arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2> /dev/null || echo x86_64-linux-gnu)
: "${FB_LIB:=/usr/lib/$fb_arch/firebird/$FB_VERSION}"
: "${FB_ETC:=/etc/firebird/$FB_VERSION}"
: "${FB_CONF:=$FB_ETC/firebird.conf}"
: "${FB_SYSDBA_FILE:=$FB_ETC/SYSDBA.password}"
: "${FB_UDF_DIR:=$FB_LIB/UDF}"
: "${FB_UDR_DIR:=$FB_LIB/plugins/udr}"
: "${FB_SERVICE:=firebird$FB_VERSION}"
: "${FB_PIDFILE:=/run/firebird$FB_VERSION/firebird.pid}"
: "${FB_DATA:=/var/lib/firebird/$FB_VERSION/data}"
# The packages of that server; libib-util is only recommended, and without it the server says
# "ib_util init failed - UDF usage disabled".
: "${FB_SECDB_NAME:=security${FB_VERSION%%.*}.fdb}"
: "${FB_SECDB:=/var/lib/firebird/$FB_VERSION/system/$FB_SECDB_NAME}"
# Debian 13's /usr/sbin/firebird, isql-fb and fbsvcmgr are wrappers that set FIREBIRD to the
# installed root; a private root needs the programs themselves.
if [ "$FB_VERSION" = 3.0 ]; then
  : "${FB_SERVER:=/usr/sbin/firebird}" "${FB_ISQL:=isql-fb}" "${FB_SVCMGR:=fbsvcmgr}"
else
  : "${FB_SERVER:=/usr/lib/firebird/$FB_VERSION/bin/firebird}"
  : "${FB_ISQL:=/usr/lib/firebird/$FB_VERSION/bin/isql-fb}"
  : "${FB_SVCMGR:=/usr/lib/firebird/$FB_VERSION/bin/fbsvcmgr}"
fi
: "${FB_PACKAGES:=firebird$FB_VERSION-server firebird$FB_VERSION-utils libib-util}"
unset fb_arch

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case "${1:-}" in
    --all)
      for v in FB_VERSION FB_LIB FB_ETC FB_CONF FB_SYSDBA_FILE FB_UDF_DIR FB_UDR_DIR FB_SERVICE \
        FB_PIDFILE FB_DATA FB_SECDB FB_SECDB_NAME FB_SERVER FB_ISQL FB_SVCMGR FB_PACKAGES; do
        printf '%s=%s\n' "$v" "${!v}"
      done ;;
    '') echo "$FB_VERSION" ;;
    *) echo "usage: $0 [--all]" >&2; exit 2 ;;
  esac
fi
