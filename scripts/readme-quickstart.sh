#!/usr/bin/env bash
# Runs the README's quick start as written: every ```sh block that follows a
# "<!-- quickstart -->" line, then every one that follows "<!-- run after the quick start -->",
# each kind in the README's order, in one bash with -e (and -o pipefail), from the top of the
# tree. It installs and changes this host (packages, Firebird, /etc): run it on a machine
# or root made for it.
#
# Usage: scripts/readme-quickstart.sh [--print]   (--print: show the script, run nothing)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
extract() {
  blocks '<!-- quickstart -->'
  blocks '<!-- run after the quick start -->'
}
blocks() {
  awk -v marker="$1" '$0 == marker { want = 1; next }
       want && /^```sh$/ { inside = 1; want = 0; next }
       inside && /^```$/ { inside = 0; print ""; next }
       inside { print }
       { want = want && /^[[:space:]]*$/ }' "$top/README.md"
}
if [ "${1:-}" = --print ]; then
  extract
  exit 0
fi
cd "$top"
extract | bash -eo pipefail -x
