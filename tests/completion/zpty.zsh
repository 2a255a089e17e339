# Drives an interactive zsh on a pseudo-terminal (zpty) for the zsh completion tests; sourced
# by tests/completion/zsh_test.zsh and tests/install/zsh_complete.zsh. Sourcing it loads the
# zsh/zpty module (when it is missing the test skips with status 77) and makes $work, a
# temporary directory removed, with the shell, on exit. The shell's HOME is $work.
zmodload zsh/zpty 2>/dev/null || { print "skip: the zsh/zpty module is missing"; exit 77 }
work=$(mktemp -d) || exit 1
trap 'zpty -d shell 2>/dev/null; rm -rf $work' EXIT

# Reads the shell's output until it holds $1; bounded, so a broken set-up fails instead of
# hanging. The output read is left in REPLY.
await() {
  local chunk out=""
  integer i
  for (( i = 0; i < 600; i++ )); do
    if zpty -rt shell chunk 2>/dev/null; then
      out+=$chunk
      [[ $out == *$1* ]] && break
    else
      sleep 0.05
    fi
  done
  REPLY=${out//$'\r'/}
  [[ $out == *$1* ]]
}

# zpty_start COMMAND...: a fresh interactive zsh with an empty environment in $work that runs
# each COMMAND; ^Xm writes the line being edited to $work/buffer and prints a marker. Leaves
# what the shell printed up to its start in REPLY; ends the test when it does not start.
zpty_start() {
  local command
  zpty -d shell 2>/dev/null
  zpty shell env -i PATH=$PATH HOME=$work TERM=dumb COLUMNS=200 LINES=100 zsh -f -i
  zpty -w shell "PS1='%% '; cd ${(q)work}"
  for command in "$@"; do zpty -w shell $command; done
  zpty -w shell 'mark() { print -r -- "$BUFFER" >| ~/buffer; zle -M "@@""DONE@@" }; zle -N mark'
  zpty -w shell 'bindkey "^Xm" mark; print STAR""TED'
  await STARTED || { print -r -- "FAIL: zsh did not start: $REPLY"; exit 1 }
}

# zpty_keys KEYS: types KEYS and ^Xm and waits for the marker; fails when none comes. Leaves
# the printed output in REPLY and the edited line in LINE.
zpty_keys() {
  local answered=0
  rm -f $work/buffer
  zpty -n -w shell "$1"$'\C-xm'
  await @@DONE@@ || answered=1
  LINE=$(<$work/buffer) 2>/dev/null
  return $answered
}
