# Starts an interactive zsh on a pseudo-terminal (zpty) with compinit and no completion script
# sourced by hand, so _quorvane must come from a directory on fpath, and checks that Tab after
# "quorvane de" leaves "quorvane delete" (delete and delete-all share that prefix).
# Usage: zsh -f zsh_complete.zsh [DIR [INSTALLED]]: DIR takes the place of INSTALLED in zsh's
# default fpath (a staged install tree standing for the real one); with no arguments the
# default fpath is used as it is. quorvane must be on PATH.
source ${0:A:h}/../completion/zpty.zsh
setup='autoload -Uz compinit; compinit -u -D'
if (( $# == 2 )); then
  (( ${fpath[(Ie)$2]} )) || { print -r -- "FAIL: $2 is not on zsh's default fpath: $fpath"; exit 1 }
  setup="fpath[\${fpath[(Ie)${(q)2}]}]=${(q)1}; $setup"
fi

zpty_start $setup 'print -r -- from: ${^fpath}/_quorvane(N)'
local -a from=(${(M)${(f)REPLY}:#from: *})
print -r -- ${from:-from: nowhere}
zpty_keys $'quorvane de\t' || { print -r -- "FAIL: no answer to Tab: $REPLY"; exit 1 }
[[ $LINE == 'quorvane delete' ]] || { print -r -- "FAIL: Tab left ${(q-)LINE}, want 'quorvane delete'"; exit 1 }
print "zsh completed quorvane de to quorvane delete"
