# Loads quorvane's zsh completion script into an interactive zsh on a pseudo-terminal
# (zpty), types command lines with Tab or ^D (list choices), and checks the line that
# completion left and the list it printed. quorvane must be on PATH.
setopt extended_glob
source ${0:A:h}/zpty.zsh
# The scripts lie beside the directory whose file names are completed.
mkdir $work/files
cd $work/files || exit 1
touch alpha.db beta.yaml
mkdir sub
quorvane completion zsh >| ../with.zsh || { print "FAIL: completion zsh"; exit 1 }
quorvane completion zsh --no-descriptions >| ../without.zsh || exit 1
integer passed=0 failed=0

# start SCRIPT: a fresh interactive zsh in $work/files with completion on, SCRIPT sourced and
# ^D bound to list the choices.
start() {
  zpty_start "cd files; autoload -Uz compinit; compinit -u -D; source ../$1" \
    'bindkey "^D" list-choices'
}

# type KEYS: types KEYS and ^Xm, waits for the marker, then clears the line.
# Leaves the printed output in REPLY and the edited line in LINE.
type_keys() {
  if ! zpty_keys "$1"; then
    print "FAIL: no answer for ${(q-)1}"
    (( failed++ ))
  fi
  zpty -n -w shell $'\C-u'
}

# line_is KEYS LINE: completion of KEYS leaves LINE.
line_is() {
  type_keys $1
  if [[ $LINE == "$2" ]]; then
    (( passed++ ))
  else
    (( failed++ ))
    print -r -- "FAIL: ${(q-)1}: line ${(q-)LINE}, want ${(q-)2}"
  fi
}

# lists KEYS PATTERN...: the list printed for KEYS matches each pattern (one per line
# of the list); a pattern starting with ! must match no line.
lists() {
  local keys=$1 pattern
  shift
  type_keys $keys
  local -a shown=("${(@f)REPLY}")
  for pattern in "$@"; do
    if [[ $pattern == !* ]]; then
      if (( ${shown[(I)${~pattern#!}]} == 0 )); then (( passed++ )); continue; fi
    elif (( ${shown[(I)${~pattern}]} )); then
      (( passed++ ))
      continue
    fi
    (( failed++ ))
    print -r -- "FAIL: ${(q-)keys}: list does not fit ${(q-)pattern}:"
    print -r -- "$REPLY"
  done
}

start with.zsh
line_is $'quorvane li\t' 'quorvane list '
line_is $'quorvane de\t' 'quorvane delete'
line_is $'quorvane --db x.db l\t' 'quorvane --db x.db list '
lists $'quorvane delete\C-d' 'delete ##-- Delete Invite Tokens in db by bucket\(s\) or by key*' \
  'delete-all ##-- Delete all invite tokens in database*'
lists $'quorvane \C-d' 'completion ##-- *' 'help ##-- Help about any command*' 'new ##-- *' '!*__complete*'
line_is $'quorvane new --inv\t' 'quorvane new --invite-code-parameter '
line_is $'quorvane new -- \t' 'quorvane new -- '
lists $'quorvane new -d -b x --\C-d' '--key-length ##-- Number of random bytes*' '!--buckets*' '!--debug*'
line_is $'quorvane new --db al\t' 'quorvane new --db alpha.db '
line_is $'quorvane new --db=be\t' 'quorvane new --db=beta.yaml '
line_is $'quorvane new -c s\t' 'quorvane new -c sub/'
line_is $'quorvane new -n \t' 'quorvane new -n '
line_is $'quorvane delete --token a\t' 'quorvane delete --token a'
lists $'quorvane completion \C-d' 'bash ##-- Generate the autocompletion script for bash*' \
  'powershell ##-- *'
line_is $'quorvane help comp\t' 'quorvane help completion '
# Nor after help's "--", though "quorvane help -- new" would still show that screen.
line_is $'quorvane help -- n\t' 'quorvane help -- n'
lists $'quorvane help -- \C-d' '!*delete*' '!*completion*'

start without.zsh
lists $'quorvane completion \C-d' '*bash*fish*powershell*zsh*' '!*--*'
line_is $'quorvane li\t' 'quorvane list '

print "zsh completion: $passed passed, $failed failed"
(( failed == 0 ))
