#!/usr/bin/env bash
# The README's examples under Commands and Scripting, run as a reader types them: each "$ "
# line verbatim, in one shell, in a fresh folder holding examples/, with the built quorvane
# first on the PATH. Each must end with status 0 and print the lines shown under it. A shown
# value with "…" in it stands for a token, a hash or a certificate that differs from run to
# run: the letters before the "…" and the "…" itself match any run of Base64 and
# percent-encoded characters; everything else is compared as written.
# Needs jq; skips (77) without it, except in CI.
# Usage: examples_test.sh <quorvane binary> <source tree>
set -euo pipefail
quorvane=$(realpath "$1")
tree=$(realpath "$2")
fail() { echo "FAIL: $*" >&2; exit 1; }
if ! command -v jq >/dev/null; then
  [ "${CI:-}" = true ] && fail "jq is not installed (CI must run every check)"
  echo "skip: jq is not installed, the README's examples need it"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/run" "$work/out"
ln -s "$quorvane" "$work/bin/quorvane"
cp -r "$tree/examples" "$work/run/"

# The commands, numbered in order, and the lines shown under each (N.expected).
n=0
section=
collecting=false
script=$work/examples.sh
: >"$script"
while IFS= read -r line; do
  case $line in
    '## '*) section=${line#'## '} collecting=false ;;
    '    $ '*)
      [ "$section" = Commands ] || [ "$section" = Scripting ] || continue
      n=$((n + 1))
      collecting=true
      : >"$work/out/$n.expected"
      printf '%s\n' "${line#'    $ '}" >"$work/out/$n.command"
      printf '{\n%s\n} >%q 2>&1 </dev/null || echo "status $?" >>%q\n' "${line#'    $ '}" \
        "$work/out/$n.actual" "$work/out/$n.actual" >>"$script"
      ;;
    '    '*)
      if $collecting; then
        printf '%s\n' "${line#'    '}" >>"$work/out/$n.expected"
      fi
      ;;
    '') ;;
    *) collecting=false ;;
  esac
done <"$tree/README.md"
[ "$n" -gt 0 ] || fail "no example found under Commands or Scripting in README.md"

(cd "$work/run" && PATH="$work/bin:$PATH" bash "$script")

# pattern LINE: LINE as an extended regular expression, its "…" values as wildcards.
pattern() {
  local rest=$1 out='' literal
  while [[ $rest == *…* ]]; do
    literal=${rest%%…*}
    rest=${rest#*…}
    # The Base64 letters before the "…" belong to the value.
    while [[ $literal =~ [A-Za-z0-9+/]$ ]]; do literal=${literal%?}; done
    out+=$(printf '%s' "$literal" | sed -e 's/[][\.^$*+?(){}|]/\\&/g')'[A-Za-z0-9+/%]*'
  done
  out+=$(printf '%s' "$rest" | sed -e 's/[][\.^$*+?(){}|]/\\&/g')
  printf '^%s$' "$out"
}

for ((i = 1; i <= n; i++)); do
  command=$(cat "$work/out/$i.command")
  mapfile -t expected <"$work/out/$i.expected"
  mapfile -t actual <"$work/out/$i.actual"
  [ "${#actual[@]}" -eq "${#expected[@]}" ] \
    || fail "\$ $command: ${#actual[@]} lines, the README shows ${#expected[@]}:
$(cat "$work/out/$i.actual")"
  for ((j = 0; j < ${#expected[@]}; j++)); do
    re=$(pattern "${expected[j]}")
    [[ ${actual[j]} =~ $re ]] || fail "\$ $command: line $((j + 1)) is
  ${actual[j]}
the README shows
  ${expected[j]}"
  done
done
echo "README examples: each printed what the README shows"
