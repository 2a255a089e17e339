#!/usr/bin/env bash
# Checks that every tracked C++ source is formatted as .clang-format says, with clang-format 14,
# and that shellcheck finds nothing, not even a note, in any tracked shell script (a *.sh file
# or one whose first line runs sh, bash or dash); prints what it found and fails when anything
# is. Usage: scripts/format-check.sh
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

command -v shellcheck >/dev/null || { echo "FAIL: shellcheck is not installed" >&2; exit 1; }
# lib/cli/scripts/ holds templates of the completion scripts, with {{...}} holes; what the
# program makes of them is in tests/cli/expected/, checked as the bash it is (no shebang).
scripts=()
while IFS= read -r -d '' f; do
  case $f in lib/cli/scripts/*) continue ;; esac
  if [[ $f == *.sh ]] || head -n 1 -- "$f" | grep -qE '^#!.*[/ ](ba|da)?sh( |$)'; then scripts+=("$f"); fi
done < <(git ls-files -z)
((${#scripts[@]})) || { echo "FAIL: no shell scripts found" >&2; exit 1; }
shellcheck --external-sources --shell=bash tests/cli/expected/bash.sh
plain=()
for f in "${scripts[@]}"; do [[ $f == tests/cli/expected/* ]] || plain+=("$f"); done
if ! shellcheck --external-sources "${plain[@]}"; then
  echo "format-check: shellcheck finds the above in the shell scripts" >&2
  exit 1
fi
echo "format-check: ${#scripts[@]} shell scripts pass shellcheck"
