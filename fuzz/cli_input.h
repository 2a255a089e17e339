// The body of fuzz_cli, shared with the replay test of the command-line layer. The input is
// a command line, its words separated by NUL or line-feed bytes. It runs on a small command
// tree of its own (a root with a persistent flag, subcommands with string, bool and int
// flags, shorthands, a required flag, an alias, a group, a hidden command and one that
// takes every word as it is), as a completion request, and word by word through the
// number and boolean readers.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"

namespace qvfuzz {

// The words of a command line; an empty input has none, and empty words count.
inline std::vector<std::string> splitWords(std::string_view input) {
  std::vector<std::string> words;
  if (input.empty()) return words;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0' || input[i] == '\n') {
      words.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  return words;
}

namespace clifuzz {

inline void ignore(cli::Program&, cli::Command&, std::span<const std::string>) {}

// Writes its command's help screen when its first word is "help", as a handler may.
inline void helpOnRequest(cli::Program& program, cli::Command& cmd,
                          std::span<const std::string> args) {
  if (!args.empty() && args[0] == "help") program.help(cmd);
}

// A fresh tree: flag values and set marks stay in a program between runs.
struct Tree {
  cli::Program program{"fz", "A tree to fuzz the command line with", nullptr, "Long text.\n"};
  cli::Command& root = program.root();

  explicit Tree(int fd) {
    program.setOutput({fd, "/dev/stdout"}, {fd, "/dev/stderr"});
    root.persistentFlags().addBool("verbose", 'v', false, "say more");
    root.persistentFlags().addString("config", 'c', "fz.yaml", "configuration file").markFilename();

    auto& add =
        root.addCommand(std::make_unique<cli::Command>("add [name]", "Add one", helpOnRequest));
    add.aliases = {"new", "a"};
    add.addString("name", 'n', "", "the name");
    add.addInt("count", 'k', 1, "how many");
    add.addBool("force", 'f', false, "overwrite");
    add.addString("host", 'h', "localhost", "host name\nsecond line");
    add.addInt("port", 0, 0, "port number");
    add.markRequired("name");

    auto& list = root.addCommand(std::make_unique<cli::Command>("list", "List all", ignore));
    list.args = cli::Command::Args::None;
    list.addBool("all", 'a', false, "all of them");
    list.addInt("limit", 'l', -1, "at most this many");
    list.addString("format", 0, "text", "output format");
    list.addInt("verbose", 0, 0, "verbosity (shadows the global flag)");
    list.flagsInUseLine = false;

    auto& group = root.addCommand(std::make_unique<cli::Command>("group", "A group"));
    auto& show = group.addCommand(std::make_unique<cli::Command>("show <id>", "Show", ignore));
    show.persistentFlags().addBool("json", 'j', false, "as JSON");
    group.addCommand(std::make_unique<cli::Command>("secret", "Hidden", ignore)).hidden = true;

    auto& raw = root.addCommand(std::make_unique<cli::Command>("raw", "Words as given", ignore));
    raw.parseFlags = false;
  }
};

}  // namespace clifuzz

// Empty when every step behaves as it must; otherwise what is wrong.
inline std::string checkCliInput(std::string_view input) {
  static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) return "cannot open /dev/null";
  const std::vector<std::string> words = splitWords(input);

  {
    clifuzz::Tree tree(devNull);
    // Its handlers cannot fail, so every run ends with a status.
    const auto status = tree.program.run(words);
    if (!status) return "run failed: " + status.error().text();
    if (*status != 0 && *status != 1) return "run status " + std::to_string(*status);
  }
  {
    // A completion request for the same words, the last one being completed.
    clifuzz::Tree tree(devNull);
    std::vector<std::string> request{input.size() % 2 ? "__completeNoDesc" : "__complete"};
    request.insert(request.end(), words.begin(), words.end());
    const auto status = tree.program.run(request);
    if (!status) return "completion request failed: " + status.error().text();
    if (*status != 0) return "completion request status " + std::to_string(*status);
  }
  for (const std::string& w : words) {
    if (const auto n = cli::parseInt(w)) {
      // What reads as a number reads back from its decimal form as the same number.
      const auto again = cli::parseInt(std::to_string(*n));
      if (!again || *again != *n) return "parseInt(\"" + w + "\") does not read back";
    } else if (!n.error().text().starts_with("parseInt: parsing \"")) {
      return "parseInt error \"" + n.error().text() + "\"";
    }
    static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
    const auto b = cli::parseBool(w);
    const bool isYes = std::find(std::begin(yes), std::end(yes), w) != std::end(yes);
    const bool isNo = std::find(std::begin(no), std::end(no), w) != std::end(no);
    if (b ? *b != isYes || isYes == isNo : isYes || isNo)
      return "parseBool(\"" + w + "\") reads wrong";
  }
  return {};
}

}  // namespace qvfuzz
