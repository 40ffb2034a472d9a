#!/usr/bin/env bash
# End-to-end test on Firebird 4.0: Debian 13's firebird4.0-server in a root made with mmdebstrap,
# run in a network and mount namespace of its own (unshare -n -m), so that its ports, its
# /etc/Korvalo.conf and its /var/log/Korvalo.log are its own. Runs tests/e2e/firebird_e2e.py
# in that root against the UDF (libKorvalo.so), the UDR module (libKorvaloUdr.so) and, when the
# tree has it, sql/outbox.sql with the outbox worker.
#
# The root is made once (about a minute, over the network) and kept as a tarball; every run
# unpacks it into a scratch directory (a few seconds). When the archive cannot be reached and
# no tarball exists, the run says so and is skipped (exit 77, which scripts/test.sh lists).
#
# Usage: scripts/e2e/firebird4.sh BUILD_DIR
#   KORVALO_FB4_CACHE   directory of the cached root (default /var/cache/korvalo/firebird4)
#   KORVALO_FB4_MIRROR  Debian mirror (default http://deb.debian.org/debian)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
cache=${KORVALO_FB4_CACHE:-/var/cache/korvalo/firebird4}
mirror=${KORVALO_FB4_MIRROR:-http://deb.debian.org/debian}
# Bump when the package list changes, so that an older cached root is not used.
# The modules link OpenSSL and libidn2 (Debian 13 names them libssl3t64 and libidn2-0);
# MIME-tools is the second MIME parser of the outbox step.
packages=firebird4.0-server,firebird4.0-utils,libib-util,python3-aiosmtpd,iproute2,util-linux,procps,libidn2-0,libssl3t64,libmime-tools-perl
tarball="$cache/trixie-firebird4-v3.tar"

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo > /dev/null && sudo -n true 2> /dev/null; then
    exec sudo -n "$0" "$build"
  fi
  echo "firebird4 e2e: needs root (mmdebstrap, unshare, chroot)" >&2
  exit 1
fi
for f in libKorvalo.so libKorvaloUdr.so; do
  [ -f "$build/$f" ] || { echo "firebird4 e2e: $build/$f not built" >&2; exit 1; }
done

t0=$(date +%s.%N)
# --- The root, made once --------------------------------------------------------------------
if [ ! -s "$tarball" ]; then
  command -v mmdebstrap > /dev/null || { echo "firebird4 e2e: skipped, mmdebstrap is not installed"; exit 77; }
  host=$(printf '%s\n' "$mirror" | sed -E 's#^[a-z]+://([^/:]+).*#\1#')
  if ! timeout 10 bash -c "exec 3<>/dev/tcp/$host/80" 2> /dev/null; then
    echo "firebird4 e2e: skipped, the Debian archive ($host) cannot be reached and no cached root exists"
    exit 77
  fi
  install -d -m 0755 "$cache"
  echo "firebird4 e2e: making the Debian 13 root with Firebird 4.0 (once; about a minute)"
  # The SYSDBA password of the package's first install; the test sets its own in a private
  # security database, this one only keeps the postinst from inventing one.
  preset="firebird4.0-server shared/firebird/sysdba_password/first_install password $(head -c 64 /dev/urandom | tr -dc 'A-Za-z0-9' | head -c 20)"
  if ! mmdebstrap --quiet --variant=apt --include="$packages" \
      --essential-hook="echo '$preset' | chroot \"\$1\" debconf-set-selections" \
      trixie "${tarball%.tar}.part.tar" "$mirror" > "$cache/mmdebstrap.log" 2>&1; then
    rm -rf "${tarball%.tar}.part.tar"
    if grep -qiE 'could not resolve|temporary failure|connection (failed|refused|timed out)|unable to connect|network is unreachable' "$cache/mmdebstrap.log"; then
      echo "firebird4 e2e: skipped, the Debian archive cannot be reached (see $cache/mmdebstrap.log)"
      exit 77
    fi
    echo "firebird4 e2e: mmdebstrap failed:" >&2
    tail -n 20 "$cache/mmdebstrap.log" >&2
    exit 1
  fi
  mv "${tarball%.tar}.part.tar" "$tarball"
fi
t1=$(date +%s.%N)

# --- One run in a scratch copy, in its own network and mount namespace ----------------------
work=$(mktemp -d /tmp/korvalo-fb4.XXXXXX)
cleanup() {
  local rc=$?
  trap - EXIT
  # The namespace's processes end with it: unshare runs the test in the foreground and every
  # server the test starts is its child, stopped by the test on every path; the mounts go with
  # the mount namespace.
  rm -rf --one-file-system "$work"
  exit "$rc"
}
trap cleanup EXIT
mkdir "$work/root"
tar -C "$work/root" -xf "$tarball"

set +e
unshare -n -m --propagation private /bin/bash -s "$work/root" "$top" "$build" <<'INNER'
set -euo pipefail
root=$1 top=$2 build=$3
# The root's own ip (iproute2 is in its package list), not the machine's.
chroot "$root" /usr/sbin/ip link set lo up
for d in proc dev sys; do mkdir -p "$root/$d"; done
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
mkdir -p "$root/korvalo/src" "$root/korvalo/build"
mount --bind -o ro "$top" "$root/korvalo/src"
mount --bind -o ro "$build" "$root/korvalo/build"
# glibc's locale sources (the host's package locales), for a Windows-1252 locale of the test's own.
if [ -d /usr/share/i18n/locales ]; then
  mkdir -p "$root/usr/share/i18n"
  mount --bind -o ro /usr/share/i18n "$root/usr/share/i18n"
fi
mkdir -p "$root/tmp/work"
# No ::1 line and the names the tools look up, as on the build machines.
printf '127.0.0.1 localhost\n' > "$root/etc/hosts"
exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
  /usr/bin/python3 /korvalo/src/tests/e2e/firebird_e2e.py --firebird 4.0 \
  --build /korvalo/build --work /tmp/work --source /korvalo/src
INNER
rc=$?
set -e
t2=$(date +%s.%N)
awk -v a="$t0" -v b="$t1" -v c="$t2" \
  'BEGIN { printf "firebird4 e2e: root %.1f s, test %.1f s\n", b - a, c - b }'
exit "$rc"
