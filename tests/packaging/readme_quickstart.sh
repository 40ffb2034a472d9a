#!/bin/sh
# The README's quick start, as scripts/readme-quickstart.sh extracts it: at least the four
# blocks (build, database, first mail, service) and the reference's blocks that run after them,
# valid shell, every isql script run with -bail, and no SYSDBA given to the service.
set -eu
top=$1
script=$("$top/scripts/readme-quickstart.sh" --print)
blocks=$(grep -c '^<!-- quickstart -->$' "$top/README.md")
[ "$blocks" -ge 4 ] || { echo "README: $blocks quick start blocks, expected at least 4" >&2; exit 1; }
printf '%s\n' "$script" | bash -n
if printf '%s\n' "$script" | grep -E 'isql-fb' | grep -v -- '-bail' >&2; then
  echo "README quick start: an isql-fb without -bail (above)" >&2
  exit 1
fi
if printf '%s\n' "$script" | grep -E 'korvalo-outbox.*--user +SYSDBA' >&2; then
  echo "README quick start: the service runs as SYSDBA" >&2
  exit 1
fi
echo "README quick start: $blocks blocks, $(printf '%s\n' "$script" | grep -c .) lines"
