#!/usr/bin/env bash
# Loads quorvane's fish completion script into fish and compares what `complete -C` offers
# for command lines with what is expected. quorvane must be on PATH.
set -u
# shellcheck source-path=SCRIPTDIR source=setup.sh
source "$(dirname "$0")/setup.sh" fish

# check SCRIPT LINE EXPECTED: EXPECTED holds fish's candidates ("name<TAB>description" or
# "name") one per line, in any order.
check() {
  local script=$1 line=$2 expected=$3 got
  # shellcheck disable=SC2016 # fish expands $argv, not bash
  got=$(fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "../$script" "$line" | sort)
  expected=$(printf '%s\n' "$expected" | sort)
  if [[ $got == "$expected" ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL: %s [%s]\n  want: %s\n  got:  %s\n' "$script" "$line" \
      "${expected//$'\n'/ | }" "${got//$'\n'/ | }"
  fi
}

tab=$'\t'
check with.fish 'quorvane de' "delete${tab}Delete Invite Tokens in db by bucket(s) or by key
delete-all${tab}Delete all invite tokens in database"
check without.fish 'quorvane de' $'delete\ndelete-all'
check with.fish 'quorvane li' "list${tab}List all invite tokens stored in database"
check without.fish 'quorvane ' $'completion\ndelete\ndelete-all\nhelp\nlist\nnew'
check without.fish 'quorvane --db x.db l' 'list'
check without.fish 'quorvane xyz ' ''
check with.fish 'quorvane delete --t' "--token${tab}Delete invite token(s) with the specified invite token. Use - to enter invite code manually"
check without.fish 'quorvane new -d -b x --' $'--db\n--help\n--invite-code-parameter\n--key-length\n--number\n--prefix'
check without.fish 'quorvane list -' $'--db\n--help\n-h'
# With nothing typed, the required flags still missing; none after a "--" that ends the flags.
check without.fish 'quorvane new ' $'--buckets\n--invite-code-parameter'
check without.fish 'quorvane new -- ' ''
check without.fish 'quorvane new -b x -- ' ''
check without.fish 'quorvane new --db ' $'alpha.db\nbeta.yaml\nsub/'
check without.fish 'quorvane new --db=al' '--db=alpha.db'
check without.fish 'quorvane new -c b' 'beta.yaml'
check without.fish 'quorvane new -n ' ''
check without.fish 'quorvane new --buckets ' ''
check without.fish 'quorvane completion ' $'bash\nfish\npowershell\nzsh'
check without.fish 'quorvane help completion f' 'fish'
# Nor after help's "--", though "quorvane help -- new" would still show that screen.
check without.fish 'quorvane help -- ' ''
check with.fish 'quorvane help -- n' ''

echo "fish completion: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
