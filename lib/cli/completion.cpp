// Shell completion: the hidden request command `__complete` that the scripts of the
// `completion` command call (scripts.cpp), and its answer.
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
    if (c->visible() && c->name().starts_with(prefix))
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

// `request` is the request command itself: it exists in the run that answers. `help` is the
// built-in help command, whose words are the path of a command.
Answer answer(Command& root, Command& request, const Command& help,
              std::span<const std::string> words, std::string_view current) {
  auto found = root.find(words, &request);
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
  // Past a `--` nothing is offered, whatever the command (help included): the operator has
  // said that the words there are not to be read as flags or names.
  if (scan.afterDash) return {};
  if (current.starts_with('-')) {
    if (current.starts_with("--")) {
      if (const std::size_t eq = current.find('='); eq != std::string_view::npos) {
        const Flag* f = cmd.lookupFlag(current.substr(2, eq - 2));
        return f ? valueOf(*f) : Answer{};
      }
    }
    return flagsOf(cmd, current, scan, false);
  }
  if (&cmd == &help) {
    auto topic = root.find(scan.positional, &request);
    if (!topic || !topic->args.empty()) return {};
    return commandsOf(*topic->command, current);
  }
  // After a positional word the lookup names no further command.
  if (!cmd.commands().empty()) return scan.positional.empty() ? commandsOf(cmd, current) : Answer{};
  // A command without children takes no words it knows of; offer what it still requires.
  if (current.empty()) return flagsOf(cmd, current, scan, true);
  return {};
}

std::string describe(int directive) {
  std::string out;
  if (directive & completionError) out = "error";
  if (directive & completionNoFiles) out += out.empty() ? "no file names" : ", no file names";
  return out.empty() ? "file names when nothing matched" : out;
}

void runComplete(Program& program, Command& cmd, const Command& help,
                 std::span<const std::string> args) {
  const bool descriptions = cmd.calledAs() != detail::requestNoDescName;
  std::span<const std::string> words = args;
  std::string_view current;
  if (!args.empty()) {
    current = args.back();
    words = args.first(args.size() - 1);
  }
  const Answer a = answer(program.root(), cmd, help, words, current);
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
  program.writeOut(out);
  std::string note =
      text::format("Completion ended with directive %d (%s)", a.directive, describe(a.directive));
  if (!a.note.empty()) note += ": " + a.note;
  note += '\n';
  program.writeErr(note);
}

}  // namespace

namespace detail {

std::unique_ptr<Command> makeCompleteCommand(const Command& help) {
  auto cmd = std::make_unique<Command>(
      std::string(detail::requestName) + " [command-line]",
      "Request shell completion choices for the specified command-line",
      [&help](Program& program, Command& request, std::span<const std::string> args) {
        runComplete(program, request, help, args);
        return Error();
      },
      "Prints the completion candidates for the words given (the last one is the word being\n"
      "completed), one per line, then \":\" and the directive bits.");
  cmd->aliases.emplace_back(detail::requestNoDescName);
  cmd->hidden = true;
  cmd->parseFlags = false;
  return cmd;
}

}  // namespace detail
}  // namespace cli
