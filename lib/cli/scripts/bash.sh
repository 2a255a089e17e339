# bash completion for {{PROG}}
# Load it in the current shell with:  source <({{PROG}} completion bash)

_{{FUNC}}_completion() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local -a args=() lines=()
    local i word line name width=0 out directive
    # bash splits "--flag=value" at "="; the program wants the word as typed.
    for ((i = 1; i <= COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if ((${#args[@]} > 0)) && [[ ${args[-1]} == -* && ($word == "=" || ${args[-1]} == *=) ]]; then
            args[-1]+=$word
        else
            args+=("$word")
        fi
    done
    [[ $cur == "=" ]] && cur=
    COMPREPLY=()
    out=$({{PROG}} {{REQUEST}} "${args[@]}" 2>/dev/null) || return 0
    mapfile -t lines <<<"$out"
    directive=${lines[-1]}
    [[ $directive == :* ]] || return 0
    directive=${directive#:}
    unset 'lines[-1]'
    ((directive & 1)) && return 0
    if ((${#lines[@]} == 0)); then
        ((directive & 2)) && return 0
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return 0
    fi
    # Descriptions only when bash is about to list the alternatives (a second Tab, or
    # show-all-if-ambiguous); for anything else it needs the bare names.
    if ((${#lines[@]} == 1)) || [[ ${COMP_TYPE-} != 63 && ${COMP_TYPE-} != 33 && ${COMP_TYPE-} != 64 ]]; then
        for line in "${lines[@]}"; do COMPREPLY+=("${line%%$'\t'*}"); done
        return 0
    fi
    for line in "${lines[@]}"; do
        name=${line%%$'\t'*}
        ((${#name} > width)) && width=${#name}
    done
    for line in "${lines[@]}"; do
        name=${line%%$'\t'*}
        if [[ $line == *$'\t'* ]]; then
            printf -v line '%-*s  (%s)' "$width" "$name" "${line#*$'\t'}"
            COMPREPLY+=("$line")
        else
            COMPREPLY+=("$name")
        fi
    done
}

complete -F _{{FUNC}}_completion {{PROG}}
