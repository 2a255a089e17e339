#!/usr/bin/env bash
# Checks that every tracked C++ source is formatted as .clang-format says, with clang-format 14;
# prints the difference and fails when one is not. Usage: scripts/format-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
format=clang-format-14
command -v "$format" >/dev/null || { echo "FAIL: $format is not installed" >&2; exit 1; }
mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.cc' '*.cxx' '*.h' '*.hpp')
((${#files[@]})) || { echo "FAIL: no C++ sources found" >&2; exit 1; }
bad=0
for f in "${files[@]}"; do
  if ! "$format" --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" -; then
    bad=$((bad + 1))
  fi
done
if ((bad)); then
  echo "format-check: $bad of ${#files[@]} files differ from $format's output" \
       "(fix: $format -i --style=file FILE)" >&2
  exit 1
fi
echo "format-check: ${#files[@]} files formatted as .clang-format says"
