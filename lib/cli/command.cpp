// The command tree and the lookup of a command by the words of a command line.
#include <algorithm>

#include "cli/cli.h"
#include "cli/internal.h"

namespace cli {

Command::Command(std::string use, std::string shortText, Handler action, std::string longText)
    : use_(std::move(use)),
      short_(std::move(shortText)),
      long_(std::move(longText)),
      handler_(std::move(action)) {}

Command::Command(std::string use, std::string shortText, Procedure action, std::string longText)
    : Command(std::move(use), std::move(shortText),
              action ? Handler([action](Program& program, Command& cmd,
                                        std::span<const std::string> words) {
                action(program, cmd, words);
                return Error();
              })
                     : Handler(),
              std::move(longText)) {}

Command::~Command() = default;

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

void Command::addCommand(Command& child) {
  child.parent_ = this;
  children_.push_back(&child);
}

Command& Command::addCommand(std::unique_ptr<Command> child) {
  Command& c = *child;
  owned_.push_back(std::move(child));
  addCommand(c);
  return c;
}

bool Command::isCalled(std::string_view word) const noexcept {
  return name() == word || std::find(aliases.begin(), aliases.end(), word) != aliases.end();
}

Command* Command::findCommand(std::string_view word) const noexcept {
  for (Command* c : children_)
    if (c->isCalled(word)) return c;
  return nullptr;
}

bool Command::visible() const noexcept {
  if (hidden) return false;
  return runnable() || hasVisibleCommands();
}

bool Command::hasVisibleCommands() const noexcept {
  return std::any_of(children_.begin(), children_.end(),
                     [](const Command* c) { return c->visible(); });
}

bool Command::markRequired(std::string_view name) noexcept {
  return flags_.markRequired(name) || persistent_.markRequired(name);
}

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

std::expected<Command::Lookup, Error> Command::find(std::span<const std::string> words,
                                                    Command* request) {
  using detail::Scanner;
  Lookup found{this, std::vector<std::string>(words.begin(), words.end())};
  for (;;) {
    Command& current = *found.command;
    std::optional<Scanner::Item> candidate;
    Scanner scanner(current, found.args, Scanner::Rule::Lookup);
    while (auto item = scanner.next()) {
      if (item->kind == Scanner::Kind::EndOfFlags) break;
      if (item->kind == Scanner::Kind::Positional && !item->word.empty() && item->word[0] != '-') {
        candidate = std::move(item);
        break;
      }
    }
    if (!candidate) break;
    const std::string word(candidate->word);
    Command* next = current.findCommand(word);
    if (!next && request && !current.parent_ && request->isCalled(word)) next = request;
    if (!next) {
      // The root takes no positional words: a word there must name a command.
      if (!current.parent_)
        return std::unexpected(Error(detail::unknownCommandMessage(current, word)));
      break;
    }
    next->calledAs_ = word;
    found.args.erase(found.args.begin() + static_cast<std::ptrdiff_t>(candidate->index));
    found.command = next;
  }
  return found;
}

}  // namespace cli
