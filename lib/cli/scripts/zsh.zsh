#compdef {{PROG}}
# zsh completion for {{PROG}}
# Load it in the current shell (after compinit) with:  source <({{PROG}} completion zsh)

_{{FUNC}}() {
  local -a lines candidates
  local out directive line name
  out=$({{PROG}} {{REQUEST}} "${(@Q)words[2,CURRENT-1]}" "${(Q)PREFIX}" 2>/dev/null) || return 1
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
  _describe -t values '{{PROG}}' candidates
}

if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
  _{{FUNC}} "$@"
else
  compdef _{{FUNC}} {{PROG}}
fi
