// The command tree and the run of a command line.
#include <algorithm>

#include "cli/cli.h"
#include "cli/internal.h"
#include "os/os.h"
#include "text/format.h"

namespace cli {

Command::Command(std::string use, std::string shortText, Handler action, std::string longText)
    : use_(std::move(use)),
      short_(std::move(shortText)),
      long_(std::move(longText)),
      handler_(std::move(action)) {}

// A null `action` gives an empty Handler, so runnable() stays false and run() answers with the
// help screen. Wrapping it without the test would make a handler that looks runnable and calls a
// null pointer.
Command::Command(std::string use, std::string shortText, Procedure action, std::string longText)
    : Command(std::move(use), std::move(shortText),
              action ? Handler([action](Command& cmd, std::span<const std::string> words) {
                action(cmd, words);
                return Error();
              })
                     : Handler(),
              std::move(longText)) {}

Command::~Command() = default;

// The name is a view into use_: "serve [dir]" gives "serve". Without a space, find returns npos
// and substr keeps the whole string.
std::string_view Command::name() const noexcept {
  const std::string_view use = use_;
  return use.substr(0, use.find(' '));
}

std::string Command::path() const {
  if (!parent_) return std::string(name());
  std::string out = parent_->path();
  out += ' ';
  out += name();
  return out;
}

// Stores a bare pointer in both directions without taking ownership, so `child` must stay alive
// and in place as long as this command uses it.
void Command::addCommand(Command& child) {
  child.parent_ = this;
  children_.push_back(&child);
}

Command& Command::addCommand(std::unique_ptr<Command> child) {
  // The reference is taken before the move, which leaves `child` null. It stays valid because only
  // the pointer moves into owned_, not the command.
  Command& c = *child;
  owned_.push_back(std::move(child));
  addCommand(c);
  return c;
}

Command& Command::root() noexcept {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

bool Command::isCalled(std::string_view word) const noexcept {
  return name() == word || std::find(aliases.begin(), aliases.end(), word) != aliases.end();
}

Command* Command::findCommand(std::string_view word) const noexcept {
  for (Command* c : children_)
    if (c->isCalled(word)) return c;
  return nullptr;
}

bool Command::isHelpCommand() const noexcept { return parent_ && parent_->helpCommand_ == this; }

// Recurses with hasVisibleCommands(): a command without a handler shows up only if some descendant
// chain ends in a visible runnable one.
bool Command::visible() const noexcept {
  if (hidden || isHelpCommand()) return false;
  return runnable() || hasVisibleCommands();
}

bool Command::hasVisibleCommands() const noexcept {
  return std::any_of(children_.begin(), children_.end(),
                     [](const Command* c) { return c->visible(); });
}

bool Command::markRequired(std::string_view name) noexcept {
  return flags_.markRequired(name) || persistent_.markRequired(name);
}

// Safe to repeat, as run() does: a "help" flag found here or on an ancestor ends it at once. If
// the letter h is already taken in either place, the new flag gets shorthand 0 and answers to
// --help alone.
void Command::addHelpFlag() {
  if (lookupFlag("help")) return;
  std::string usage = "help for ";
  usage += name();
  Flag& f = flags_.addBool("help", lookupShorthand('h') ? 0 : 'h', false, std::move(usage));
  f.helpFlag_ = true;
}

std::vector<Flag*> Command::localFlags() const {
  std::vector<Flag*> out;
  for (const auto& f : flags_.all()) out.push_back(f.get());
  for (const auto& f : persistent_.all())
    if (!flags_.lookup(f->name())) out.push_back(f.get());
  return out;
}

std::vector<Flag*> Command::inheritedFlags() const {
  std::vector<Flag*> out;
  // Walks from the nearest ancestor to the root, so when two of them have a persistent flag of the
  // same name, the nearer one is kept and the farther one skipped.
  for (const Command* c = parent_; c; c = c->parent_)
    for (const auto& f : c->persistent_.all()) {
      const auto same = [&f](const Flag* g) { return g->name() == f->name(); };
      if (flags_.lookup(f->name()) || persistent_.lookup(f->name()) ||
          std::any_of(out.begin(), out.end(), same))
        continue;
      out.push_back(f.get());
    }
  return out;
}

std::vector<Flag*> Command::allFlags() const {
  std::vector<Flag*> out = localFlags();
  std::vector<Flag*> inherited = inheritedFlags();
  out.insert(out.end(), inherited.begin(), inherited.end());
  return out;
}

Flag* Command::lookupFlag(std::string_view name) const noexcept {
  // Own flags come first, then persistent ones from this command upwards, the same precedence that
  // allFlags() applies.
  if (Flag* f = flags_.lookup(name)) return f;
  for (const Command* c = this; c; c = c->parent_)
    if (Flag* f = c->persistent_.lookup(name)) return f;
  return nullptr;
}

Flag* Command::lookupShorthand(char letter) const noexcept {
  if (Flag* f = flags_.lookupShorthand(letter)) return f;
  for (const Command* c = this; c; c = c->parent_)
    if (Flag* f = c->persistent_.lookupShorthand(letter)) return f;
  return nullptr;
}

void Command::setOutput(os::Stream out, os::Stream err) {
  Command& r = root();
  r.out_ = std::move(out);
  r.err_ = std::move(err);
}

const os::Stream& Command::outStream() const noexcept {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return c->out_;
}

const os::Stream& Command::errStream() const noexcept {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return c->err_;
}

void Command::writeOut(std::string_view text, Notice notice) {
  const os::Stream& stream = outStream();
  Error failed = os::writeAll(stream.fd, text, stream.name);
  if (!failed) return;
  // The mark is kept on the root, where run() reads it, whichever command did the writing.
  root().outputLost_ = true;
  writeErr(notice == Notice::ErrorLine ? detail::errorLine(failed.text()) : failed.text() + '\n');
}

void Command::writeErr(std::string_view text) const {
  const os::Stream& stream = errStream();
  (void)os::writeAll(stream.fd, text, stream.name);
}

namespace detail {

// Each round looks for one command word and descends. With a bool flag --verbose on the root,
// {"--verbose", "completion", "bash"} loses index 1, then "bash", and ends at the bash command
// with {"--verbose"} left to parse.
std::expected<Lookup, Error> find(Command& root, std::span<const std::string> args,
                                  Command* request) {
  Lookup found{&root, std::vector<std::string>(args.begin(), args.end())};
  for (;;) {
    Command& current = *found.command;
    std::optional<Scanner::Item> candidate;
    // A new scanner for each round, since the current command and the words both change after a
    // match.
    Scanner scanner(current, found.args, Scanner::Rule::Lookup);
    while (auto item = scanner.next()) {
      if (item->kind == Scanner::Kind::EndOfFlags) break;
      // Empty words and those starting with '-' are passed over, so neither can name a command.
      if (item->kind == Scanner::Kind::Positional && !item->word.empty() && item->word[0] != '-') {
        candidate = std::move(item);
        break;
      }
    }
    if (!candidate) break;
    // Copied because the erase below shifts the strings in found.args, while the word is still
    // needed as a message argument and for calledAs_.
    const std::string word(candidate->word);
    Command* next = current.findCommand(word);
    if (!next && request && &current == &root && request->isCalled(word)) next = request;
    if (!next) {
      // The root takes no positional words: a word there must name a command.
      if (!current.parent() && !current.commands().empty())
        return std::unexpected(Error(unknownCommandMessage(current, word)));
      break;
    }
    next->calledAs_ = word;
    found.args.erase(found.args.begin() + static_cast<std::ptrdiff_t>(candidate->index));
    found.command = next;
  }
  return found;
}

std::string errorLine(std::string_view message) {
  std::string out = "Error: ";
  out += message;
  out += '\n';
  return out;
}

}  // namespace detail

namespace {

// Writes the error line, then the command's usage text and one more line break.
int failWithUsage(const Command& cmd, const Error& err) {
  cmd.writeErr(detail::errorLine(err.text()) + cmd.usageText() + '\n');
  return 1;
}

}  // namespace

std::expected<int, Error> run(Command& root, std::span<const std::string> args) {
  // helpCommand_ doubles as the mark of a first run; without this test each further run would add
  // the built-in commands again.
  if (!root.helpCommand_) {
    root.helpCommand_ = &root.addCommand(detail::makeHelpCommand(root));
    root.addCommand(detail::makeCompletionCommand(root));
    root.request_ = detail::makeCompleteCommand();
    // Setting the parent without addCommand gives the request command the root's flags and path
    // but keeps it out of findCommand() and the help listings.
    root.request_->parent_ = &root;
  }
  root.outputLost_ = false;
  // Reads the mark when called, not here, so writes that fail in the handler still count.
  const auto status = [&root] { return root.outputLost_ ? 1 : 0; };

  auto found = detail::find(root, args, root.request_.get());
  if (!found) {
    root.writeErr(detail::errorLine(found.error().text()) +
                  text::format("Run '%v --help' for usage.\n", root.path()));
    return 1;
  }

  Command& cmd = *found->command;
  // Must come before parsing, or --help would be an unknown flag on a command that has none yet.
  cmd.addHelpFlag();
  std::vector<std::string> positional;
  if (cmd.parseFlags) {
    if (Error err = detail::parseFlags(cmd, found->args, positional))
      return failWithUsage(cmd, err);
  } else {
    positional = std::move(found->args);
  }

  // Help is answered before the checks on positional words and required flags, so asking for it
  // works on an otherwise incomplete line. The type is tested first because boolValue()
  // dereferences the bool pointer, which a string or int flag called "help" need not have.
  const Flag* help = cmd.lookupFlag("help");
  if ((help && help->type() == FlagType::Bool && help->boolValue()) || !cmd.runnable()) {
    cmd.Help();
    return status();
  }

  if (cmd.args == Command::Args::None && !positional.empty())
    return failWithUsage(cmd, text::errorf("unknown command %q for %q", positional[0], cmd.path()));

  std::string missing;
  // Sorting makes the message independent of the order of registration.
  for (const Flag* f : detail::sortedByName(cmd.allFlags())) {
    if (!f->required() || f->changed()) continue;
    // The joiner closes one quote and opens the next, the outer pair coming from the format:
    // "cert" and "key" give `required flag(s) "cert", "key" not set`.
    if (!missing.empty()) missing += "\", \"";
    missing += f->name();
  }
  if (!missing.empty())
    return failWithUsage(cmd, text::errorf("required flag(s) \"%s\" not set", missing));

  // A handler's failure goes back to the caller unprinted and takes precedence over lost output,
  // since status() is not consulted then.
  if (Error err = cmd.handler()(cmd, positional)) return std::unexpected(std::move(err));
  return status();
}

}  // namespace cli
