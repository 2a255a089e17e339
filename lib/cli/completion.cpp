// Shell completion: the `completion` command with one script per shell, and the hidden
// request command `__complete` that the scripts call.
//
// The protocol: the scripts run `<program> __complete <words before the cursor...> <word at
// the cursor>` (or `__completeNoDesc` for names without descriptions). The answer on
// standard output is one candidate per line, "name<TAB>description" or "name", then a line
// ":<bits>" with the directive bits of cli.h; standard error gets one diagnostic line. No
// candidates and no completionNoFiles bit means: complete file names (a flag that takes a
// path, or a word the program knows nothing about).
#include <algorithm>

#include "cli/cli.h"
#include "cli/internal.h"
#include "os/os.h"
#include "text/format.h"

namespace cli {
namespace {

constexpr std::string_view requestName = "__complete";
constexpr std::string_view requestNoDescName = "__completeNoDesc";

struct Candidate {
  std::string name;
  std::string_view description;
};

struct Answer {
  std::vector<Candidate> candidates;
  int directive = completionNoFiles;
  std::string note;
};

// What the words after the command's name have given so far.
struct Scan {
  std::vector<const Flag*> given;
  std::vector<std::string> positional;
  const Flag* pending = nullptr;  // the last word is a flag still waiting for its value
  bool afterDash = false;
};

// Reads the words as the run would parse them, without setting any flag and going on past
// the errors that the run would stop at.
Scan scanWords(const Command& cmd, std::span<const std::string> words) {
  Scan scan;
  detail::Scanner scanner(cmd, words, detail::Scanner::Rule::Parse);
  while (const auto item = scanner.next()) {
    switch (item->kind) {
      case detail::Scanner::Kind::Positional:
        scan.positional.emplace_back(item->word);
        break;
      case detail::Scanner::Kind::EndOfFlags:
        scan.afterDash = true;
        break;
      case detail::Scanner::Kind::Flag:
        scan.given.push_back(item->flag);
        break;
      case detail::Scanner::Kind::Error:
        // Only the last word can lack its value: the word at the cursor is that value.
        if (item->flag) {
          scan.given.push_back(item->flag);
          scan.pending = item->flag;
        }
        break;
    }
  }
  return scan;
}

Answer valueOf(const Flag& f) {
  Answer a;
  a.directive = f.filename() ? 0 : completionNoFiles;
  return a;
}

Answer commandsOf(const Command& cmd, std::string_view prefix) {
  Answer a;
  for (const Command* c : detail::sortedByName(cmd.commands()))
    if ((c->visible() || c->isHelpCommand()) && c->name().starts_with(prefix))
      a.candidates.push_back({std::string(c->name()), c->shortText()});
  return a;
}

Answer flagsOf(const Command& cmd, std::string_view prefix, const Scan& scan, bool requiredOnly) {
  Answer a;
  for (const Flag* f : detail::sortedByName(cmd.allFlags())) {
    if (requiredOnly && !f->required()) continue;
    if (std::find(scan.given.begin(), scan.given.end(), f) != scan.given.end()) continue;
    std::string name = "--" + f->name();
    if (name.starts_with(prefix)) a.candidates.push_back({std::move(name), f->usage()});
    if (f->shorthand() && prefix.size() <= 2 && !requiredOnly) {
      std::string shorthand{'-', f->shorthand()};
      if (shorthand.starts_with(prefix)) a.candidates.push_back({shorthand, f->usage()});
    }
  }
  return a;
}

// `request` is the request command itself: it exists in the run that answers.
Answer answer(Command& request, std::span<const std::string> words, std::string_view current) {
  Command& root = request.root();
  auto found = detail::find(root, words, &request);
  if (!found) {
    Answer a;
    a.directive = completionError;
    const std::string& text = found.error().text();
    a.note = text.substr(0, text.find('\n'));
    return a;
  }
  Command& cmd = *found->command;
  cmd.addHelpFlag();
  const Scan scan = scanWords(cmd, found->args);
  if (scan.pending) return valueOf(*scan.pending);
  if (!scan.afterDash && current.starts_with('-')) {
    if (current.starts_with("--")) {
      if (const std::size_t eq = current.find('='); eq != std::string_view::npos) {
        const Flag* f = cmd.lookupFlag(current.substr(2, eq - 2));
        return f ? valueOf(*f) : Answer{};
      }
    }
    return flagsOf(cmd, current, scan, false);
  }
  if (cmd.isHelpCommand()) {
    auto topic = detail::find(root, scan.positional, &request);
    if (!topic || !topic->args.empty()) return {};
    return commandsOf(*topic->command, current);
  }
  // After a positional word or a `--` the lookup names no further command.
  if (!cmd.commands().empty())
    return scan.positional.empty() && !scan.afterDash ? commandsOf(cmd, current) : Answer{};
  // A command without children takes no words it knows of; offer what it still requires,
  // unless a `--` has ended the flags: a flag picked there would be read as a word.
  if (current.empty() && !scan.afterDash) return flagsOf(cmd, current, scan, true);
  return {};
}

std::string describe(int directive) {
  std::string out;
  if (directive & completionError) out = "error";
  if (directive & completionNoFiles) out += out.empty() ? "no file names" : ", no file names";
  return out.empty() ? "file names when nothing matched" : out;
}

void runComplete(Command& cmd, std::span<const std::string> args) {
  const bool descriptions = cmd.calledAs() != requestNoDescName;
  std::span<const std::string> words = args;
  std::string_view current;
  if (!args.empty()) {
    current = args.back();
    words = args.first(args.size() - 1);
  }
  const Answer a = answer(cmd, words, current);
  std::string out;
  for (const Candidate& c : a.candidates) {
    out += c.name;
    if (descriptions && !c.description.empty()) {
      out += '\t';
      out += c.description.substr(0, c.description.find('\n'));
    }
    out += '\n';
  }
  out += text::format(":%d\n", a.directive);
  cmd.writeOut(out);
  std::string note =
      text::format("Completion ended with directive %d (%s)", a.directive, describe(a.directive));
  if (!a.note.empty()) note += ": " + a.note;
  note += '\n';
  cmd.writeErr(note);
}

void runShell(Command& cmd, std::span<const std::string>) {
  const Flag* noDesc = cmd.flags().lookup("no-descriptions");
  const bool descriptions = !(noDesc && noDesc->boolValue());
  const std::string script = detail::completionScript(cmd.root(), cmd.name(), descriptions);
  cmd.writeOut(script, Command::Notice::ErrorLine);
}

// The texts of the scripts. {{PROG}} is the program's name, {{FUNC}} the same as a shell
// identifier, {{REQUEST}} the request command.
constexpr std::string_view bashScript = R"(# bash completion for {{PROG}}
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
)";

constexpr std::string_view zshScript = R"(#compdef {{PROG}}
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
)";

constexpr std::string_view fishScript = R"(# fish completion for {{PROG}}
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
)";

constexpr std::string_view powershellScript = R"(# powershell completion for {{PROG}}
# Load it in the current session with:
#   {{PROG}} completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -CommandName '{{PROG}}' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    # The words before the cursor, without the program's name and the word being completed.
    $line = $CommandAst.Extent.ToString()
    if ($line.Length -gt $CursorPosition) { $line = $line.Substring(0, $CursorPosition) }
    $words = @(($line -split '\s+') | Where-Object { $_ -ne '' } | Select-Object -Skip 1)
    if ($WordToComplete -ne '' -and $words.Count -gt 0) {
        $words = @($words | Select-Object -First ($words.Count - 1))
    }
    # Before 7.3, PowerShell drops an empty argument to a native program.
    $current = $WordToComplete
    $version = $PSVersionTable.PSVersion
    if ($current -eq '' -and ($version.Major -lt 7 -or ($version.Major -eq 7 -and $version.Minor -lt 3) -or $PSNativeCommandArgumentPassing -eq 'Legacy')) {
        $current = '""'
    }

    $out = @(& '{{PROG}}' {{REQUEST}} @words $current 2>$null)
    if ($out.Count -eq 0 -or -not $out[-1].StartsWith(':')) { return }
    $directive = [int]$out[-1].Substring(1)
    $candidates = @($out | Select-Object -First ($out.Count - 1))
    if ($directive -band 1) { return '' }
    if ($candidates.Count -eq 0) {
        if ($directive -band 2) { return '' }
        return  # PowerShell completes file names itself
    }
    foreach ($candidate in $candidates) {
        $name, $description = $candidate -split "`t", 2
        if (-not $description) { $description = $name }
        [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $description)
    }
}
)";

std::string fill(std::string_view tmpl, std::string_view prog, std::string_view request) {
  std::string func;
  for (const char c : prog) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    func += word ? c : '_';
  }
  std::string out;
  out.reserve(tmpl.size() + 256);
  while (!tmpl.empty()) {
    const std::size_t at = tmpl.find("{{");
    out.append(tmpl.substr(0, at));
    if (at == std::string_view::npos) break;
    tmpl.remove_prefix(at);
    if (tmpl.starts_with("{{PROG}}")) {
      out += prog;
      tmpl.remove_prefix(8);
    } else if (tmpl.starts_with("{{FUNC}}")) {
      out += func;
      tmpl.remove_prefix(8);
    } else if (tmpl.starts_with("{{REQUEST}}")) {
      out += request;
      tmpl.remove_prefix(11);
    } else {
      out += "{{";
      tmpl.remove_prefix(2);
    }
  }
  return out;
}

std::string shellLong(std::string_view shell, std::string_view prog) {
  std::string out = text::format("Generate the autocompletion script for %s.\n\n", shell);
  if (shell == "bash") {
    out += text::format(
        "To load completions in your current shell session:\n\n"
        "\tsource <(%s completion bash)\n\n"
        "To load completions for every new session, write the script where bash-completion\n"
        "looks for it:\n\n"
        "\t%s completion bash > ~/.local/share/bash-completion/completions/%s\n",
        prog, prog, prog);
  } else if (shell == "zsh") {
    out += text::format(
        "Completion must be enabled in zsh (autoload -U compinit; compinit in ~/.zshrc).\n\n"
        "To load completions in your current shell session:\n\n"
        "\tsource <(%s completion zsh)\n\n"
        "To load completions for every new session, write the script as _%s into a\n"
        "directory of $fpath:\n\n"
        "\t%s completion zsh > \"${fpath[1]}/_%s\"\n",
        prog, prog, prog, prog);
  } else if (shell == "fish") {
    out += text::format(
        "To load completions in your current shell session:\n\n"
        "\t%s completion fish | source\n\n"
        "To load completions for every new session:\n\n"
        "\t%s completion fish > ~/.config/fish/completions/%s.fish\n",
        prog, prog, prog);
  } else {
    out += text::format(
        "To load completions in your current shell session:\n\n"
        "\t%s completion powershell | Out-String | Invoke-Expression\n\n"
        "To load completions for every new session, add the output of the above command\n"
        "to your PowerShell profile.\n",
        prog);
  }
  out += "\nYou will need to start a new shell for a new setup to take effect.\n";
  out += "With --no-descriptions the script offers names without their descriptions.\n";
  return out;
}

}  // namespace

namespace detail {

std::string completionScript(const Command& root, std::string_view shell, bool descriptions) {
  const std::string_view request = descriptions ? requestName : requestNoDescName;
  if (shell == "bash") return fill(bashScript, root.name(), request);
  if (shell == "zsh") return fill(zshScript, root.name(), request);
  if (shell == "fish") return fill(fishScript, root.name(), request);
  if (shell == "powershell") return fill(powershellScript, root.name(), request);
  return {};
}

std::unique_ptr<Command> makeCompletionCommand(const Command& root) {
  const std::string_view prog = root.name();
  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell", nullptr,
      text::format("Generate the autocompletion script for %s for the specified shell.\n"
                   "The script asks %s itself for its commands and flags as you type.\n"
                   "See the help of each shell's command for how to load it.\n",
                   prog, prog));
  completion->args = Command::Args::None;
  for (const std::string_view shell : {"bash", "zsh", "fish", "powershell"}) {
    auto cmd = std::make_unique<Command>(
        std::string(shell), text::format("Generate the autocompletion script for %s", shell),
        runShell, shellLong(shell, prog));
    cmd->args = Command::Args::None;
    cmd->flagsInUseLine = shell != "bash";
    cmd->addBool("no-descriptions", 0, false, "disable completion descriptions");
    completion->addCommand(std::move(cmd));
  }
  return completion;
}

std::unique_ptr<Command> makeCompleteCommand() {
  auto cmd = std::make_unique<Command>(
      std::string(requestName) + " [command-line]",
      "Request shell completion choices for the specified command-line", runComplete,
      "Prints the completion candidates for the words given (the last one is the word being\n"
      "completed), one per line, then \":\" and the directive bits.");
  cmd->aliases.emplace_back(requestNoDescName);
  cmd->hidden = true;
  cmd->parseFlags = false;
  return cmd;
}

}  // namespace detail
}  // namespace cli
