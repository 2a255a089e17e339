// The `completion` command: one subcommand per shell, each writing its script (the files in
// scripts/, which the build embeds) filled in for the program.
#include "cli/scripts.h"
#include "cli/cli.h"
#include "cli/internal.h"
#include "text/format.h"

namespace cli {
namespace {

// Produces the shell completion scripts and the commands that print them. makeCompletionCommand
// builds the parent command and one subcommand per shell, all with runShell as the subcommands'
// handler. runShell takes the shell from the name of the command it was called for and passes it
// to completionScript, which picks an embedded template and lets fill put in the program's names.
// The shell names in the command list and in completionScript therefore have to agree.
void runShell(Program& program, Command& cmd, std::span<const std::string>) {
  const Flag* noDesc = cmd.flags().lookup("no-descriptions");
  const bool descriptions = !(noDesc && noDesc->boolValue());
  const std::string script = detail::completionScript(program.root(), cmd.name(), descriptions);
  program.writeOut(script, Program::Notice::ErrorLine);
}

// A script's text with {{PROG}} made the program's name, {{FUNC}} the same as a shell
// identifier and {{REQUEST}} the request command.
std::string fill(std::string_view tmpl, std::string_view prog, std::string_view request) {
  // Each byte other than an ASCII letter or digit becomes an underscore: "my-app" gives "my_app".
  // A character of several bytes gives several underscores.
  std::string func;
  for (const char c : prog) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    func += word ? c : '_';
  }
  std::string out;
  // The extra 256 bytes are only an allowance for the inserted names; the string still grows if
  // they need more.
  out.reserve(tmpl.size() + 256);
  while (!tmpl.empty()) {
    const std::size_t at = tmpl.find("{{");
    // With no "{{" left, at is npos and substr copies the whole rest before the loop ends.
    // Inserted names go straight to out and are never searched for placeholders themselves.
    out.append(tmpl.substr(0, at));
    if (at == std::string_view::npos) break;
    tmpl.remove_prefix(at);
    if (tmpl.starts_with("{{PROG}}")) {
      out += prog;
      // The number is the length of the placeholder just matched, braces included, and must change
      // with it: 8 for {{PROG}} and {{FUNC}}, 11 for {{REQUEST}}.
      tmpl.remove_prefix(8);
    } else if (tmpl.starts_with("{{FUNC}}")) {
      out += func;
      tmpl.remove_prefix(8);
    } else if (tmpl.starts_with("{{REQUEST}}")) {
      out += request;
      tmpl.remove_prefix(11);
    } else {
      // Any other double brace belongs to the script and is copied as it is. Stepping past it
      // keeps the loop moving; otherwise find would stop at the same place forever.
      out += "{{";
      tmpl.remove_prefix(2);
    }
  }
  return out;
}

// Each format string takes prog once per %s, so a changed text needs its argument list changed
// with it.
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
  // The script calls the program back under this name, so the choice about descriptions is fixed
  // when the script is generated, not when it runs.
  const std::string_view request = descriptions ? requestName : requestNoDescName;
  if (shell == "bash") return fill(scripts::bash, root.name(), request);
  if (shell == "zsh") return fill(scripts::zsh, root.name(), request);
  if (shell == "fish") return fill(scripts::fish, root.name(), request);
  if (shell == "powershell") return fill(scripts::powershell, root.name(), request);
  // An unknown shell is no error here; the caller gets an empty script.
  return {};
}

std::unique_ptr<Command> makeCompletionCommand(const Command& root) {
  // A view of the root's name, used only while the texts are built below; the commands keep the
  // finished strings.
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
    // Makes Program::run refuse stray words, so an extra word after `completion bash` is an error
    // and no script is written.
    cmd->args = Command::Args::None;
    // Leaves " [flags]" out of the usage line for bash only; the flag itself is registered for all
    // four shells.
    cmd->flagsInUseLine = shell != "bash";
    // runShell looks the flag up by this exact name and treats a missing flag as a wish for
    // descriptions, so a rename in one place would silently disable it.
    cmd->addBool("no-descriptions", 0, false, "disable completion descriptions");
    // Ownership passes to the parent here, so the settings above have to be made first.
    completion->addCommand(std::move(cmd));
  }
  return completion;
}

}  // namespace detail
}  // namespace cli
