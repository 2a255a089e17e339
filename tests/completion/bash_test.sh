#!/usr/bin/env bash
# Sources quorvane's bash completion script and calls its completion function as bash's
# programmable completion does (COMP_WORDS, COMP_CWORD, COMP_LINE, COMP_POINT, COMP_TYPE),
# then compares COMPREPLY with what is expected. quorvane must be on PATH.
set -u
# shellcheck source-path=SCRIPTDIR source=setup.sh
source "$(dirname "$0")/setup.sh" bash

# check SCRIPT EXPECTED WORD...: the words as bash splits the line (it splits "--db=x" into
# "--db" "=" "x"), the last one being completed; EXPECTED holds the candidates one per line,
# in any order.
check() {
  local script=$1 expected=$2
  shift 2
  local got
  got=$(
    # shellcheck source=/dev/null # the script under test, written by setup.sh
    source "../$script"
    func=$(complete -p quorvane | sed -n 's/.*-F \([^ ]*\).*/\1/p')
    [[ -n $func ]] || { echo "no completion function registered"; exit; }
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$func" quorvane "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort
  )
  expected=$(printf '%s\n' "$expected" | sort)
  if [[ $got == "$expected" ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL: %s [%s]%s\n  want: %s\n  got:  %s\n' "$script" "$*" \
      "${COMP_TYPE:+ COMP_TYPE=$COMP_TYPE}" "${expected//$'\n'/ | }" "${got//$'\n'/ | }"
  fi
}

check with.bash $'delete\ndelete-all' quorvane de
check with.bash list quorvane li
check with.bash $'completion\ndelete\ndelete-all\nhelp\nlist\nnew' quorvane ''
check with.bash list quorvane --db x.db li
check with.bash '' quorvane xyz ''
# After "--" no word names a command: "quorvane -- list" shows the root's help.
check with.bash '' quorvane -- li
check with.bash '' quorvane completion -- b
# A second Tab lists the candidates with their descriptions; a single one stays bare.
COMP_TYPE=63 check with.bash $'delete      (Delete Invite Tokens in db by bucket(s) or by key)\ndelete-all  (Delete all invite tokens in database)' quorvane de
COMP_TYPE=63 check with.bash list quorvane li
COMP_TYPE=63 check without.bash $'delete\ndelete-all' quorvane de
# Flags, without those already given.
check with.bash --invite-code-parameter quorvane new --inv
check with.bash $'--db\n--help\n--invite-code-parameter\n--key-length\n--number\n--prefix' quorvane new -d -b x --
check with.bash -b quorvane delete -t tok -b
check with.bash '' quorvane delete -b x -b
# With nothing typed, the required flags still missing; none after a "--" that ends the flags.
check with.bash $'--buckets\n--invite-code-parameter' quorvane new ''
check with.bash '' quorvane new -- ''
check with.bash '' quorvane new -b x -- ''
# Values: file names for --db and --invite-code-parameter, nothing for the others.
check with.bash $'alpha.db\nbeta.yaml\nsub' quorvane new --db ''
check with.bash alpha.db quorvane list --db = al
check with.bash $'alpha.db\nbeta.yaml\nsub' quorvane list --db =
check with.bash beta.yaml quorvane new -c b
check with.bash beta.yaml quorvane new --invite-code-parameter = b
check with.bash '' quorvane new -n ''
check with.bash '' quorvane new --prefix ''
check with.bash '' quorvane delete --token ''
# The built-in commands.
check with.bash $'bash\nfish\npowershell\nzsh' quorvane completion ''
check with.bash new quorvane help ne
check with.bash zsh quorvane help completion z
# Nor after help's "--", though "quorvane help -- new" would still show that screen.
check with.bash '' quorvane help -- ''
check with.bash '' quorvane help -- ne
check with.bash '' quorvane help completion -- z

echo "bash completion: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
