#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format makes of it (.clang-format at the
# root), naming each such file. The formatting is that of Debian 12's clang-format 14; another
# major version formats some constructs differently, so with another version the check says so
# and passes without judging (exit 0), unless KORVALO_FORMAT_STRICT=1.
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$fmt" ]; then
  echo "check-format: clang-format is not installed" >&2
  exit 1
fi
major=$("$fmt" --version | sed -nE 's/.*version ([0-9]+).*/\1/p')
if [ "$major" != 14 ] && [ "${KORVALO_FORMAT_STRICT:-0}" != 1 ]; then
  echo "check-format: not judged, $fmt is version $major and the tree is formatted by version 14"
  exit 0
fi
bad=0
while IFS= read -r -d '' f; do
  if ! "$fmt" --style=file "$f" | cmp -s - "$f"; then
    echo "check-format: $f is not formatted (clang-format -i $f)"
    bad=1
  fi
done < <(git ls-files -z '*.cpp' '*.h')
[ "$bad" -eq 0 ] && echo "check-format: every C++ file is formatted"
exit "$bad"
