#compdef my-tool
# zsh completion for my-tool
# Load it in the current shell (after compinit) with:  source <(my-tool completion zsh)

_my_tool() {
  local -a lines candidates
  local out directive line name
  out=$(my-tool __complete "${(@Q)words[2,CURRENT-1]}" "${(Q)PREFIX}" 2>/dev/null) || return 1
  lines=("${(@f)out}")
  [[ ${lines[-1]} == :* ]] || return 1
  directive=${lines[-1]#:}
  lines=("${(@)lines[1,-2]}")
  (( directive & 1 )) && return 1
  if (( ${#lines} == 0 )); then
    (( directive & 2 )) && return 1
    [[ $PREFIX == -*=* ]] && compset -P '*='
    _files
    return
  fi
  for line in "${lines[@]}"; do
    name=${${line%%$'\t'*}//:/\\:}
    if [[ $line == *$'\t'* ]]; then
      candidates+=("$name:${line#*$'\t'}")
    else
      candidates+=("$name")
    fi
  done
  _describe -t values 'my-tool' candidates
}

if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
  _my_tool "$@"
else
  compdef _my_tool my-tool
fi
