#!/bin/sh
# The installed units (BUILD/units, as cmake --install writes them) are hardened: systemd's own
# rating of each, offline, must be 4.0 ("OK") or lower. Prints each unit's rating.
set -eu
units=$1/units
command -v systemd-analyze > /dev/null || { echo "systemd-analyze is not installed" >&2; exit 1; }
count=0
for unit in "$units"/*.service; do
  [ -e "$unit" ] || continue
  count=$((count + 1))
  out=$(systemd-analyze security --offline=yes --threshold=40 "$unit" 2>&1) || {
    printf '%s\n' "$out" | grep -v '^✓' >&2
    echo "$unit: rated above 4.0" >&2
    exit 1
  }
  printf '%s: %s\n' "$(basename "$unit")" "$(printf '%s\n' "$out" | tail -n 1)"
done
[ "$count" -gt 0 ] || { echo "no unit in $units" >&2; exit 1; }
