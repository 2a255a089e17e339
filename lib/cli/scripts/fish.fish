# fish completion for {{PROG}}
# Load it in the current shell with:  {{PROG}} completion fish | source

function __{{FUNC}}_complete
    set -l words (commandline -opc)
    set -e words[1]
    set -l current (commandline -ct)
    set -l out ({{PROG}} {{REQUEST}} $words "$current" 2>/dev/null)
    or return
    set -l directive (string replace -r -- '^:' '' $out[-1])
    or return
    set -e out[-1]
    if test (math "$directive % 2") -eq 1
        return
    end
    if test (count $out) -eq 0
        if test (math "floor($directive / 2) % 2") -eq 0
            set -l prefix (string match -r -- '^-[^=]*=' "$current")
            set -l value (string replace -r -- '^-[^=]*=' '' "$current")
            for path in (__fish_complete_path "$value")
                printf '%s\n' "$prefix$path"
            end
        end
        return
    end
    printf '%s\n' $out
end

complete -c {{PROG}} -e
complete -c {{PROG}} -f -a '(__{{FUNC}}_complete)'
