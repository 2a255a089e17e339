// The program: the root of the tree, its output, and the run of a command line.
#include "cli/cli.h"
#include "cli/internal.h"
#include "os/os.h"
#include "text/format.h"

namespace cli {

namespace detail {

// Runs a command line from lookup to handler and writes the results and errors. Program::run adds
// the built-in commands on first use, finds the command, parses its flags, and shows help or
// checks the arguments before calling the handler. Failed writes to the normal output are
// remembered in outputLost_, which turns the status of the run into 1.
std::string errorLine(std::string_view message) {
  std::string out = "Error: ";
  out += message;
  out += '\n';
  return out;
}

}  // namespace detail

Program::Program(std::string use, std::string shortText, Command::Handler action,
                 std::string longText)
    : root_(std::move(use), std::move(shortText), std::move(action), std::move(longText)) {}

Program::~Program() = default;

void Program::setOutput(os::Stream out, os::Stream err) {
  out_ = std::move(out);
  err_ = std::move(err);
}

// A failure is not returned to the caller: it is reported on the error output and kept in
// outputLost_ for the status. The notice only chooses whether the message gets the "Error: "
// prefix.
void Program::writeOut(std::string_view text, Notice notice) {
  Error failed = os::writeAll(out_.fd, text, out_.name);
  if (!failed) return;
  outputLost_ = true;
  writeErr(notice == Notice::ErrorLine ? detail::errorLine(failed.text()) : failed.text() + '\n');
}

// The result is dropped because there is no further stream on which to report it.
void Program::writeErr(std::string_view text) const {
  (void)os::writeAll(err_.fd, text, err_.name);
}

void Program::help(Command& cmd) {
  // When called from run this repeats a call already made for the same command, so addHelpFlag
  // must tolerate that; the `help` command relies on it being here.
  cmd.addHelpFlag();
  writeOut(cmd.helpText());
}

std::expected<int, Error> Program::run(std::span<const std::string> args) {
  // request_ doubles as the mark that the built-in commands exist, so a second run does not add
  // them again. The request command is not added with addCommand and is therefore handed to find
  // separately.
  if (!request_) {
    const Command& helpCommand = root_.addCommand(detail::makeHelpCommand(root_));
    root_.addCommand(detail::makeCompletionCommand(root_));
    request_ = detail::makeCompleteCommand(helpCommand);
    request_->placeBelow(root_);
  }
  // Cleared so that a lost write in an earlier run does not affect this status.
  outputLost_ = false;
  const auto status = [this] { return outputLost_ ? 1 : 0; };
  // Writes the error line, then the command's usage text and one more line break.
  const auto failWithUsage = [this](const Command& cmd, const Error& err) {
    writeErr(detail::errorLine(err.text()) + cmd.usageText() + '\n');
    return 1;
  };

  auto found = root_.find(args, request_.get());
  if (!found) {
    writeErr(detail::errorLine(found.error().text()) +
             text::format("Run '%v --help' for usage.\n", root_.path()));
    return 1;
  }

  Command& cmd = *found->command;
  // Must come before parsing, or --help would be an unknown flag.
  cmd.addHelpFlag();
  std::vector<std::string> positional;
  if (cmd.parseFlags) {
    if (Error err = detail::parseFlags(cmd, found->args, positional))
      return failWithUsage(cmd, err);
  } else {
    positional = std::move(found->args);
  }

  const Flag* helpFlag = cmd.lookupFlag("help");
  // Comes before the argument and required-flag checks, so --help works without the required
  // flags. The type is tested because a command may have its own "help" flag of another type.
  if ((helpFlag && helpFlag->type() == FlagType::Bool && helpFlag->boolValue()) ||
      !cmd.runnable()) {
    help(cmd);
    return status();
  }

  if (cmd.args == Command::Args::None && !positional.empty())
    return failWithUsage(cmd, text::errorf("unknown command %q for %q", positional[0], cmd.path()));

  std::string missing;
  for (const Flag* f : detail::sortedByName(cmd.allFlags())) {
    if (!f->required() || f->changed()) continue;
    // The message supplies the outer quotes, so this separator closes one name and opens the next:
    // "a", "b".
    if (!missing.empty()) missing += "\", \"";
    missing += f->name();
  }
  if (!missing.empty())
    return failWithUsage(cmd, text::errorf("required flag(s) \"%s\" not set", missing));

  // A handler's error goes to the caller unprinted, unlike the errors above, which are written
  // here and give status 1.
  if (Error err = cmd.handler()(*this, cmd, positional)) return std::unexpected(std::move(err));
  return status();
}

}  // namespace cli
