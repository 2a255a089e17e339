# Starts an interactive zsh on a pseudo-terminal (zpty) with compinit and no completion script
# sourced by hand, so _quorvane must come from a directory on fpath, and checks that Tab after
# "quorvane de" leaves "quorvane delete" (delete and delete-all share that prefix).
# Usage: zsh -f zsh_complete.zsh [DIR [INSTALLED]]: DIR takes the place of INSTALLED in zsh's
# default fpath (a staged install tree standing for the real one); with no arguments the
# default fpath is used as it is. quorvane must be on PATH.
zmodload zsh/zpty 2>/dev/null || { print "skip: the zsh/zpty module is missing"; exit 77 }
work=$(mktemp -d) || exit 1
trap 'zpty -d shell 2>/dev/null; rm -rf $work' EXIT
setup='autoload -Uz compinit; compinit -u -D'
if (( $# == 2 )); then
  (( ${fpath[(Ie)$2]} )) || { print -r -- "FAIL: $2 is not on zsh's default fpath: $fpath"; exit 1 }
  setup="fpath[\${fpath[(Ie)${(q)2}]}]=${(q)1}; $setup"
fi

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

zpty shell env -i PATH=$PATH HOME=$work TERM=dumb COLUMNS=200 LINES=100 zsh -f -i
zpty -w shell "PS1='%% '; cd ${(q)work}; $setup"
zpty -w shell 'mark() { print -r -- "$BUFFER" >| buffer; zle -M "@@""DONE@@" }; zle -N mark'
zpty -w shell 'bindkey "^Xm" mark; print -r -- from: ${^fpath}/_quorvane(N); print STAR""TED'
await STARTED || { print -r -- "FAIL: zsh did not start: $REPLY"; exit 1 }
local -a from=(${(M)${(f)REPLY}:#from: *})
print -r -- ${from:-from: nowhere}
zpty -n -w shell $'quorvane de\t\C-xm'
await @@DONE@@ || { print -r -- "FAIL: no answer to Tab: $REPLY"; exit 1 }
line=$(<$work/buffer)
[[ $line == 'quorvane delete' ]] || { print -r -- "FAIL: Tab left ${(q-)line}, want 'quorvane delete'"; exit 1 }
print "zsh completed quorvane de to quorvane delete"
