// Help screens, usage texts, suggestions and the built-in `help` command.
#include <algorithm>

#include "cli/cli.h"
#include "cli/internal.h"
#include "text/format.h"
#include "text/utf8.h"

namespace cli {
namespace {

// Builds the text of help and usage screens, proposes names for a mistyped command, and supplies
// the `help` command. Command::helpText puts the description in front of usageText, which lays out
// the usage lines, the subcommands and two blocks made by flagLines. suggestionsFor picks similar
// names by edit distance or prefix, and unknownCommandMessage adds them to the error text. The
// help flag appears only if addHelpFlag ran on the command before its text is built.
constexpr std::size_t minNameColumn = 11;

bool isAsciiSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// One block of flag lines, sorted by long name, the help column three spaces after the
// longest name column; continuation lines of a help text start at the help column.
std::string flagLines(std::vector<Flag*> unsorted) {
  // The first pass builds the name columns and finds the widest, the second pads them. "  -o,
  // --output string" is 21 wide, so if it is the longest, each help text starts after 24
  // characters.
  const std::vector<Flag*> flags = detail::sortedByName(std::move(unsorted));
  std::vector<std::string> names;
  names.reserve(flags.size());
  std::size_t width = 0;
  for (const Flag* f : flags) {
    std::string col;
    if (f->shorthand()) {
      col = "  -";
      col += f->shorthand();
      col += ", --";
    } else {
      // Eight characters, as many as "  -o, --", so long names line up with or without a
      // shorthand.
      col = "      --";
    }
    col += f->name();
    if (const std::string_view type = f->typeName(); !type.empty()) {
      col += ' ';
      col += type;
    }
    width = std::max(width, col.size());
    names.push_back(std::move(col));
  }
  const std::string indent(width + 3, ' ');
  std::string out;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    const Flag& f = *flags[i];
    out += names[i];
    out.append(width + 3 - names[i].size(), ' ');
    std::string help = f.usage();
    if (!f.defaultIsZero()) {
      // String defaults are quoted, which keeps spaces in them visible; numbers and booleans are
      // printed bare.
      if (f.type() == FlagType::String) {
        help += text::format(" (default %q)", f.defaultText());
      } else {
        help += text::format(" (default %s)", f.defaultText());
      }
    }
    for (const char c : help) {
      out += c;
      if (c == '\n') out += indent;
    }
    out += '\n';
  }
  // Drops the last line break, so the caller decides the spacing. With no flags the result is
  // empty, and usageText then leaves out the heading.
  return std::string(detail::trimRight(out));
}

}  // namespace

namespace detail {

// The result is a view into s and must not outlive its text; a string of nothing but white space
// gives an empty view.
std::string_view trimRight(std::string_view s) noexcept {
  while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string unknownCommandMessage(const Command& root, std::string_view word) {
  std::string suggestions;
  const std::vector<std::string> names = root.suggestionsFor(word);
  // Without suggestions the string stays empty and the message ends after the quoted program path.
  if (!names.empty()) {
    suggestions = "\n\nDid you mean this?\n";
    for (const std::string& n : names) {
      suggestions += '\t';
      suggestions += n;
      suggestions += '\n';
    }
  }
  return text::format("unknown command %q for %q%s", word, root.path(), suggestions);
}

}  // namespace detail

std::string Command::usageText() const {
  const bool listed = hasVisibleCommands();
  std::string out = "Usage:";
  if (runnable()) {
    out += "\n  ";
    // The root has no parent, so its line starts with use_ itself; other commands get the path of
    // their parent in front.
    if (parent_) {
      out += parent_->path();
      out += ' ';
    }
    out += use_;
    // Skipped when use_ already spells out "[flags]", so that it is not shown twice.
    if (flagsInUseLine && !allFlags().empty() && use_.find("[flags]") == std::string::npos)
      out += " [flags]";
  }
  if (listed) {
    out += "\n  ";
    out += path();
    out += " [command]";

    out += "\n\nAvailable Commands:";
    std::size_t width = minNameColumn;
    // Measured in characters, not bytes, to align names outside ASCII. Hidden commands count too,
    // so they can widen the column; as no name is longer than width, the padding below cannot go
    // negative.
    for (const Command* c : children_) width = std::max(width, text::utf8::countChars(c->name()));
    for (const Command* c : detail::sortedByName(children_)) {
      if (!c->visible()) continue;
      out += "\n  ";
      out += c->name();
      out.append(width - text::utf8::countChars(c->name()), ' ');
      out += ' ';
      out += c->short_;
    }
  }
  if (std::string local = flagLines(localFlags()); !local.empty()) {
    out += "\n\nFlags:\n";
    out += local;
  }
  if (std::string inherited = flagLines(inheritedFlags()); !inherited.empty()) {
    out += "\n\nGlobal Flags:\n";
    out += inherited;
  }
  if (listed) {
    out += "\n\nUse \"";
    out += path();
    out += " [command] --help\" for more information about a command.";
  }
  out += '\n';
  return out;
}

// The long description wins and the short one stands in when it is empty. With neither, the text
// starts directly with the usage.
std::string Command::helpText() const {
  std::string out(detail::trimRight(long_.empty() ? short_ : long_));
  if (!out.empty()) out += "\n\n";
  if (runnable() || !children_.empty()) out += usageText();
  return out;
}

// Edit distance in bytes, kept in one row instead of a full table. Before round i, row[j] is the
// distance between the first i - 1 bytes of a and the first j of b. "hlep" against "help" gives 2,
// since a swap counts as two replacements.
std::size_t levenshtein(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is needed twice: now as the cell above and in the next step as the
      // diagonal, so it is saved before being overwritten.
      const std::size_t above = row[j];
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<std::string> Command::suggestionsFor(std::string_view word) const {
  std::vector<std::string> out;
  const std::string typed = text::utf8::toLower(word);
  for (const Command* c : children_) {
    if (!c->visible() || !c->suggested) continue;
    const std::string name = text::utf8::toLower(c->name());
    // The prefix test catches unfinished words: "ver" is 4 edits from "version" but still proposes
    // it. An empty word is a prefix of every name and so proposes all eligible commands.
    if (levenshtein(typed, name) <= 2 || name.starts_with(typed)) out.emplace_back(c->name());
  }
  return out;
}

namespace detail {
namespace {

// An unknown topic is reported on the error output together with the root's usage, and the handler
// then returns normally.
void runHelp(Program& program, Command&, std::span<const std::string> args) {
  Command& root = program.root();
  auto found = root.find(args);
  if (!found) {
    // The root's usage as its own help screen shows it, help flag included.
    root.addHelpFlag();
    std::string out = text::format("Unknown help topic %#q\n", args);
    out += root.usageText();
    program.writeErr(out);
    return;
  }
  program.help(*found->command);
}

}  // namespace

std::unique_ptr<Command> makeHelpCommand(const Command& root) {
  std::string longText = "Help provides help for any command in the application.\nSimply type ";
  longText += root.name();
  longText += " help [path to command] for full details.";
  auto help = std::make_unique<Command>("help [command]", "Help about any command", runHelp,
                                        std::move(longText));
  // suggestionsFor skips commands with this off, so `help` is not proposed for a mistyped word.
  help->suggested = false;
  return help;
}

}  // namespace detail
}  // namespace cli
