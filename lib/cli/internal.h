// Pieces the layer's source files share; not part of its interface.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"

namespace cli::detail {

// Reads argument words against the flags of one command, one item at a time. With
// Rule::Parse it reads them as the command to run parses them: `--` ends the flags, a long
// flag takes its "=value", "true" (bool) or the next word, a group of shorthand letters
// gives one item per letter; an unknown flag, a malformed one or a missing value gives an
// Error item (its word is dropped) and reading can go on with the next word. With
// Rule::Lookup it reads them as the lookup passes over them: a `--name` or `-x` word that
// names no bool flag (the help flag being unknown) takes the next word, if any, as its
// value; every other word starting with '-' is a Flag item by itself.
class Scanner {
 public:
  enum class Rule : std::uint8_t { Parse, Lookup };
  enum class Kind : std::uint8_t { Positional, EndOfFlags, Flag, Error };
  struct Item {
    Kind kind;
    std::size_t index;       // the position of the word the item comes from
    std::string_view word;   // that word
    Flag* flag = nullptr;    // Flag: the flag (Lookup: null when unknown); Error: the flag
                             // whose value is missing, if that is the error
    std::string_view value;  // Flag: its value
    Error error;             // Error: the message
  };

  Scanner(const Command& cmd, std::span<const std::string> words, Rule rule) noexcept;
  // The next item, or nullopt after the last word.
  std::optional<Item> next();

 private:
  std::string_view takeNext() noexcept;
  Item lookupWord(std::string_view w);
  Item longFlag(std::string_view w);
  Item letter();
  Item item(Kind kind, Flag* flag = nullptr) const;
  Item failure(Error err, Flag* missingValue = nullptr) const;

  const Command& cmd_;
  std::span<const std::string> words_;
  Rule rule_;
  std::size_t next_ = 0;    // the next word to read
  std::size_t index_ = 0;   // the word being read
  std::string_view group_;  // shorthand letters of that word still to read
  bool afterDashes_ = false;
};

// Reads `words` as flags of `cmd` (own, persistent, inherited, help), setting them, and
// positional words, which are appended to `positional`. Stops at the first error; the flags
// before it keep their values.
Error parseFlags(const Command& cmd, std::span<const std::string> words,
                 std::vector<std::string>& positional);

// "Error: <message>" and a line break.
std::string errorLine(std::string_view message);

// The message of an unrecognised root word, suggestions included.
std::string unknownCommandMessage(const Command& root, std::string_view word);

// The names of the completion request, with and without descriptions of the candidates.
inline constexpr std::string_view requestName = "__complete";
inline constexpr std::string_view requestNoDescName = "__completeNoDesc";

// The completion script for "bash", "zsh", "fish" or "powershell" of the program `root`
// names; empty for any other shell.
std::string completionScript(const Command& root, std::string_view shell, bool descriptions);

// The built-in commands. The request command is given the help command, after which it
// completes the words as the path of a command.
std::unique_ptr<Command> makeHelpCommand(const Command& root);
std::unique_ptr<Command> makeCompletionCommand(const Command& root);
std::unique_ptr<Command> makeCompleteCommand(const Command& help);

// Sorted by name (commands, flags) in byte order.
template <typename T>
std::vector<T*> sortedByName(std::vector<T*> items) {
  std::sort(items.begin(), items.end(),
            [](const T* a, const T* b) { return a->name() < b->name(); });
  return items;
}

// `s` without trailing ASCII white space.
std::string_view trimRight(std::string_view s) noexcept;

}  // namespace cli::detail
