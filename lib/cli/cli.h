// A command tree for command-line programs: commands with flags, the run of a command line
// from its words to one handler, help screens and usage texts, suggestions for a mistyped
// command, the built-in `help` and `completion` commands and the completion protocol that
// the generated shell scripts speak. It knows nothing of what the commands do.
//
// A Program owns the root of the tree and the state of its runs; a Command is a node of the
// tree and knows nothing of where the run writes.
//
// Output: help screens and completion scripts go to the program's output stream (standard
// output by default), command-line errors and usage texts to its error stream (standard
// error), each written whole with one os::writeAll and no buffering of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/os.h"
#include "text/error.h"

namespace cli {

using text::Error;

class Command;
class Program;

enum class FlagType : std::uint8_t { String, Bool, Int };

// One flag. Owned by its FlagSet; never copied or moved, so its address is stable.
class Flag {
 public:
  Flag(std::string name, char shorthand, FlagType type, std::string usage);
  Flag(const Flag&) = delete;
  Flag& operator=(const Flag&) = delete;

  const std::string& name() const noexcept { return name_; }
  char shorthand() const noexcept { return shorthand_; }  // 0: none
  FlagType type() const noexcept { return type_; }
  const std::string& usage() const noexcept { return usage_; }
  // The default's text form, taken at registration ("", "false", "16", "dravonik_").
  const std::string& defaultText() const noexcept { return defaultText_; }
  // "string", "int", or "" for a bool flag.
  std::string_view typeName() const noexcept;
  // True when the default is the zero value of the type ("", false, 0).
  bool defaultIsZero() const noexcept;

  // The set mark: true once the command line has given the flag a value.
  bool changed() const noexcept { return changed_; }
  bool required() const noexcept { return required_; }
  void markRequired() noexcept { required_ = true; }
  // Its values are file names: shell completion offers files for it.
  bool filename() const noexcept { return filename_; }
  void markFilename() noexcept { filename_ = true; }

  // Reads `value` by the flag's type into its variable and sets the set mark. Fails, leaving
  // both alone, with `invalid argument "<value>" for "-x, --name" flag: <reason>`.
  Error set(std::string_view value);

  // The current value (for a flag registered without a variable, its own storage).
  bool boolValue() const noexcept { return *boolVar_; }

  // The `-h`/`--help` flag that the tree gives each command itself.
  bool isHelpFlag() const noexcept { return helpFlag_; }

 private:
  friend class FlagSet;
  friend class Command;

  std::string name_;
  char shorthand_;
  FlagType type_;
  std::string usage_;
  std::string defaultText_;
  bool changed_ = false;
  bool required_ = false;
  bool filename_ = false;
  bool helpFlag_ = false;
  std::string* stringVar_ = nullptr;
  bool* boolVar_ = nullptr;
  std::int64_t* intVar_ = nullptr;
  // Storage for a flag registered without a variable of its own.
  std::string ownString_;
  bool ownBool_ = false;
  std::int64_t ownInt_ = 0;
};

// Flags in order of registration. Registering writes the default into the variable; a null
// variable makes the flag keep its value itself.
class FlagSet {
 public:
  Flag& addString(std::string name, char shorthand, std::string_view def, std::string usage,
                  std::string* var = nullptr);
  Flag& addBool(std::string name, char shorthand, bool def, std::string usage, bool* var = nullptr);
  Flag& addInt(std::string name, char shorthand, std::int64_t def, std::string usage,
               std::int64_t* var = nullptr);

  Flag* lookup(std::string_view name) const noexcept;
  Flag* lookupShorthand(char c) const noexcept;
  // Marks the flag of that long name required; false when there is none.
  bool markRequired(std::string_view name) noexcept;
  const std::vector<std::unique_ptr<Flag>>& all() const noexcept { return flags_; }

 private:
  friend class Command;
  Flag& add(std::string name, char shorthand, FlagType type, std::string usage);
  std::vector<std::unique_ptr<Flag>> flags_;
};

class Command {
 public:
  // Called with the program that runs, the command run and its positional words; returns its
  // failure, or the empty Error. It may capture what it needs, such as the options struct
  // that its command's flags fill; what it writes through the program counts for the run's
  // status as the program's own writes do.
  using Handler =
      std::function<Error(Program& program, Command& cmd, std::span<const std::string> args)>;
  // A handler that cannot fail.
  using Procedure = void (*)(Program& program, Command& cmd, std::span<const std::string> args);
  // What a command accepts as positional words: anything, or nothing ("unknown command").
  enum class Args : std::uint8_t { Any, None };

  // `use` is the usage line; its first word is the command's name.
  Command(std::string use, std::string shortText, Handler action = nullptr,
          std::string longText = {});
  Command(std::string use, std::string shortText, Procedure action, std::string longText = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  ~Command();

  std::string_view name() const noexcept;
  const std::string& use() const noexcept { return use_; }
  const std::string& shortText() const noexcept { return short_; }
  const std::string& longText() const noexcept { return long_; }
  const Handler& handler() const noexcept { return handler_; }
  bool runnable() const noexcept { return static_cast<bool>(handler_); }
  // The names from the root down, joined by single spaces ("quorvane completion bash").
  std::string path() const;
  // The word by which the last lookup found this command (its name or an alias).
  const std::string& calledAs() const noexcept { return calledAs_; }

  // Attributes, set while building the tree.
  std::vector<std::string> aliases;
  bool hidden = false;
  bool suggested = true;  // false: never named among the suggestions for a mistyped word
  Args args = Args::Any;
  bool flagsInUseLine = true;  // false: the usage line has no " [flags]"
  bool parseFlags = true;      // false: every word after the name is positional

  // The tree. Children keep the order in which they were added; the tree does not own them
  // unless given as unique_ptr. A program's first run adds the built-in commands behind the
  // root's.
  void addCommand(Command& child);
  Command& addCommand(std::unique_ptr<Command> child);
  // Puts the command below `parent` without making it one of parent's commands: it inherits
  // parent's persistent flags and its path starts with parent's, but only a lookup that is
  // given it as its request finds it (the completion request).
  void placeBelow(Command& parent) noexcept { parent_ = &parent; }
  Command* parent() const noexcept { return parent_; }
  const std::vector<Command*>& commands() const noexcept { return children_; }
  // The child with this name or alias (case-sensitive, no abbreviation), or nullptr.
  Command* findCommand(std::string_view word) const noexcept;
  // True when `word` is the command's name or one of its aliases.
  bool isCalled(std::string_view word) const noexcept;
  // Listed in help screens and completions: not hidden, and runnable or with a visible child.
  bool visible() const noexcept;
  bool hasVisibleCommands() const noexcept;

  // The command that the words name, and the words left for it. Starting here, the first
  // positional word by the lookup rule (a `--` ends the search) is matched against the
  // children's names and aliases, and on a command without parent also against `request`
  // when that is given; a match is removed, becomes the calledAs of the command it names,
  // and the search goes on in that command. An unmatched word fails on a command without
  // parent with `unknown command "<word>" for "<path>"` and the suggestions; below it the
  // word is a positional one.
  struct Lookup {
    Command* command = nullptr;
    std::vector<std::string> args;
  };
  std::expected<Lookup, Error> find(std::span<const std::string> words, Command* request = nullptr);

  // Own flags, and flags every command below this one inherits (on the root: global flags).
  FlagSet& flags() noexcept { return flags_; }
  FlagSet& persistentFlags() noexcept { return persistent_; }
  Flag& addString(std::string name, char shorthand, std::string_view def, std::string usage,
                  std::string* var = nullptr) {
    return flags_.addString(std::move(name), shorthand, def, std::move(usage), var);
  }
  Flag& addBool(std::string name, char shorthand, bool def, std::string usage,
                bool* var = nullptr) {
    return flags_.addBool(std::move(name), shorthand, def, std::move(usage), var);
  }
  Flag& addInt(std::string name, char shorthand, std::int64_t def, std::string usage,
               std::int64_t* var = nullptr) {
    return flags_.addInt(std::move(name), shorthand, def, std::move(usage), var);
  }
  // Marks an own (or own persistent) flag required; false when there is none.
  bool markRequired(std::string_view name) noexcept;
  // Gives the command its `-h`/`--help` ("help for <name>") unless it has one.
  void addHelpFlag();

  // Every flag the command accepts: own, own persistent, then inherited ones not shadowed.
  std::vector<Flag*> allFlags() const;
  std::vector<Flag*> localFlags() const;      // own and own persistent
  std::vector<Flag*> inheritedFlags() const;  // persistent flags of the ancestors
  Flag* lookupFlag(std::string_view name) const noexcept;
  Flag* lookupShorthand(char c) const noexcept;

  // The help screen: the long (else short) description, an empty line, then the usage text
  // for a runnable command or one with children.
  std::string helpText() const;
  // "Usage:", "Available Commands:", "Flags:", "Global Flags:" and the closing hint.
  std::string usageText() const;
  // Visible children, unless not to be suggested, whose lower-cased name is within
  // Levenshtein distance 2 of the lower-cased word or starts with it, in order of addition.
  std::vector<std::string> suggestionsFor(std::string_view word) const;

 private:
  std::string use_;
  std::string short_;
  std::string long_;
  Handler handler_;
  std::string calledAs_;
  Command* parent_ = nullptr;
  std::vector<Command*> children_;
  std::vector<std::unique_ptr<Command>> owned_;
  FlagSet flags_;
  FlagSet persistent_;
};

// A command-line program: the root of its command tree, and what its runs share: the
// streams it writes to, the built-in `help` and `completion` commands, the completion
// request and whether the current run lost output.
class Program {
 public:
  // The root command, as Command's constructor takes it; its name is the program's.
  Program(std::string use, std::string shortText, Command::Handler action = nullptr,
          std::string longText = {});
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program();

  Command& root() noexcept { return root_; }
  const Command& root() const noexcept { return root_; }

  // Where the program writes, each descriptor with the name its write errors give it (by
  // default 1 as "/dev/stdout" and 2 as "/dev/stderr").
  void setOutput(os::Stream out, os::Stream err);

  // Runs the command line `args` (the words after the program's name): on the first run
  // adds the built-in `help` and `completion` commands behind the root's own and installs
  // `__complete`/`__completeNoDesc`, which only a run whose words invoke it finds; finds the
  // command, parses its flags, answers help requests, checks positional words and required
  // flags, and calls the handler. Returns the exit status: 1 after a command-line error (its
  // "Error: ..." line and, for flag errors, the usage text on the error output) or when a
  // write to the output failed during the run, else 0; or the failure the handler returned,
  // written nowhere: the caller reports it and chooses the status. A program can be run any
  // number of times; flag values and set marks stay from one run to the next.
  std::expected<int, Error> run(std::span<const std::string> args);

  // Writes the help screen of `cmd` (giving it its help flag first) to the output, as
  // writeOut does.
  void help(Command& cmd);
  // How writeOut reports a failed write on the error output: the write error's text and a
  // line break, or that text as an error line ("Error: <text>").
  enum class Notice : std::uint8_t { Text, ErrorLine };
  // Writes to the output. A failure is reported on the error output and makes the current
  // run end with status 1; the run goes on.
  void writeOut(std::string_view text, Notice notice = Notice::Text);
  // Writes to the error output; a failure there is dropped.
  void writeErr(std::string_view text) const;

 private:
  Command root_;
  os::Stream out_{1, "/dev/stdout"};
  os::Stream err_{2, "/dev/stderr"};
  // The completion-request command, once the first run has added the built-in commands: it
  // is placed below the root but is none of the root's commands, so that only a run's own
  // lookup finds it.
  std::unique_ptr<Command> request_;
  bool outputLost_ = false;  // a write to the output failed in this run
};

// A signed 64-bit integer literal: optional sign, then decimal, 0x/0X hex, 0o/0O or leading
// 0 octal, 0b/0B binary; single underscores between digits or after a base prefix.
// Errors read `parseInt: parsing "<s>": invalid syntax` or `...: value out of range`.
std::expected<std::int64_t, Error> parseInt(std::string_view s);
// 1 t T TRUE true True, 0 f F FALSE false False; else `parseBool: parsing "<s>": invalid
// syntax`.
std::expected<bool, Error> parseBool(std::string_view s);

// The byte-level Levenshtein distance (insertions, deletions, substitutions cost 1).
std::size_t levenshtein(std::string_view a, std::string_view b);

// Shell completion. Directive bits on the last line of a __complete answer (":<bits>").
inline constexpr int completionError = 1;    // something went wrong: offer nothing
inline constexpr int completionNoFiles = 2;  // no candidates means none: no file names

}  // namespace cli
