// The one reading of argument words against a command's flags, shared by the lookup, the
// parser and the completion requests.
#include "cli/internal.h"
#include "text/format.h"

namespace cli::detail {

Scanner::Scanner(const Command& cmd, std::span<const std::string> words, Rule rule) noexcept
    : cmd_(cmd), words_(words), rule_(rule) {}

std::optional<Scanner::Item> Scanner::next() {
  if (!group_.empty()) return letter();
  if (next_ >= words_.size()) return std::nullopt;
  index_ = next_++;
  const std::string_view w = words_[index_];
  if (afterDashes_ || w.size() < 2 || w[0] != '-') return item(Kind::Positional);
  if (w == "--") {
    afterDashes_ = true;
    return item(Kind::EndOfFlags);
  }
  if (rule_ == Rule::Lookup) return lookupWord(w);
  if (w[1] == '-') return longFlag(w);
  group_ = w.substr(1);
  return letter();
}

std::string_view Scanner::takeNext() noexcept { return words_[next_++]; }

// The lookup cannot know yet which command will read the words, so it guesses: whatever is
// not a bool flag of the command at hand may carry the next word, and the help flag, given
// only to the command found, is not known at all.
Scanner::Item Scanner::lookupWord(std::string_view w) {
  const auto knownBool = [](const Flag* f) {
    return f && !f->isHelpFlag() && f->type() == FlagType::Bool;
  };
  Item out = item(Kind::Flag);
  bool takesValue = false;
  if (w.starts_with("--") && w.find('=') == std::string_view::npos) {
    out.flag = cmd_.lookupFlag(w.substr(2));
    takesValue = !knownBool(out.flag);
  } else if (w.size() == 2 && w[1] != '=') {
    out.flag = cmd_.lookupShorthand(w[1]);
    takesValue = !knownBool(out.flag);
  }
  if (takesValue && next_ < words_.size()) out.value = takeNext();
  return out;
}

Scanner::Item Scanner::longFlag(std::string_view w) {
  const std::string_view nameValue = w.substr(2);
  if (nameValue[0] == '-' || nameValue[0] == '=')
    return failure(text::errorf("bad flag syntax: %s", w));
  const std::size_t eq = nameValue.find('=');
  const std::string_view name = nameValue.substr(0, eq);
  Flag* flag = cmd_.lookupFlag(name);
  if (!flag) return failure(text::errorf("unknown flag: --%s", name));
  Item out = item(Kind::Flag, flag);
  if (eq != std::string_view::npos) {
    out.value = nameValue.substr(eq + 1);
  } else if (flag->type() == FlagType::Bool) {
    out.value = "true";
  } else if (next_ < words_.size()) {
    out.value = takeNext();
  } else {
    return failure(text::errorf("flag needs an argument: %s", w), flag);
  }
  return out;
}

Scanner::Item Scanner::letter() {
  const std::string_view group = group_;
  group_ = {};
  const char c = group[0];
  Flag* flag = cmd_.lookupShorthand(c);
  if (!flag)
    return failure(text::errorf("unknown shorthand flag: %q in -%s", text::Arg::letter(c), group));
  Item out = item(Kind::Flag, flag);
  if (group.size() > 2 && group[1] == '=') {
    out.value = group.substr(2);
  } else if (flag->type() == FlagType::Bool) {
    out.value = "true";
    group_ = group.substr(1);
  } else if (group.size() > 1) {
    out.value = group.substr(1);
  } else if (next_ < words_.size()) {
    out.value = takeNext();
  } else {
    return failure(text::errorf("flag needs an argument: %q in -%s", text::Arg::letter(c), group),
                   flag);
  }
  return out;
}

Scanner::Item Scanner::item(Kind kind, Flag* flag) const {
  return Item{kind, index_, words_[index_], flag, {}, {}};
}

Scanner::Item Scanner::failure(Error err, Flag* missingValue) const {
  Item out = item(Kind::Error, missingValue);
  out.error = std::move(err);
  return out;
}

}  // namespace cli::detail
