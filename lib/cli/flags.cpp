// Flags: registration, reading values by type, and parsing argument words.
#include <charconv>
#include <limits>

#include "cli/cli.h"
#include "cli/internal.h"
#include "text/ascii.h"
#include "text/format.h"

namespace cli {
namespace {

// Registers flags, finds them by name or letter, and turns argument words into typed values. The
// add functions write the default into the caller's variable, or into storage in the Flag when
// none is given, and keep it as text for the help screen. detail::parseFlags then drives a Scanner
// and hands each flag item to Flag::set, which converts the value through parseInt or parseBool
// and stores it through the same pointer. A successful set also marks the flag as changed, which
// the check for required flags reads later.
constexpr std::string_view invalidSyntax = "invalid syntax";
constexpr std::string_view outOfRange = "value out of range";

using text::ascii::toLower;
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Underscores only between digits, or between a base prefix and a digit.
bool underscoresOk(std::string_view s) noexcept {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  bool hex = false;
  // A base prefix counts as a digit, so "0x_1f" passes, while "_1", "1__0" and "1_" fail.
  if (s.size() >= 2 && s[0] == '0' &&
      (toLower(s[1]) == 'b' || toLower(s[1]) == 'o' || toLower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = toLower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (isDigit(c) || (hex && toLower(c) >= 'a' && toLower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Gives "-o, --output" for a flag with a shorthand and "--output" for one without; Flag::set puts
// it into its error message.
std::string flagDisplayName(const Flag& f) {
  std::string out;
  if (f.shorthand()) {
    out += '-';
    out += f.shorthand();
    out += ", ";
  }
  out += "--";
  out += f.name();
  return out;
}

}  // namespace

// Accepts an optional sign, a base prefix and underscores between digits. Errors quote the whole
// input s0, sign and prefix included, because s is shortened on the way.
std::expected<std::int64_t, Error> parseInt(std::string_view s0) {
  const auto fail = [s0](std::string_view why) {
    return std::unexpected(text::errorf("parseInt: parsing %q: %s", s0, why));
  };
  std::string_view s = s0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail(invalidSyntax);
  // Kept with its prefix for underscoresOk: in "0x_1" the underscore is allowed only because the
  // prefix stands before it.
  const std::string_view unsignedPart = s;
  unsigned base = 10;
  // A prefix needs at least one character after it. "0x" alone therefore falls to the octal
  // branch, where 'x' is no digit and gives a syntax error. "010" reads as 8, and a plain "0"
  // leaves no digits to read, so n stays 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && toLower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && toLower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && toLower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t maxU = std::numeric_limits<std::uint64_t>::max();
  // The smallest n for which n * base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162: one less still multiplies to 18446744073709551610, after which the digit
  // 5 fits and 6 wraps around, which the test of next against n catches.
  const std::uint64_t cutoff = maxU / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (isDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (toLower(c) >= 'a' && toLower(c) <= 'z') {
      d = static_cast<unsigned>(toLower(c) - 'a') + 10;
    } else {
      return fail(invalidSyntax);
    }
    // Letters run up to 35 for 'z', so this one test refuses every digit too large for the base,
    // such as '8' in octal or 'g' in hexadecimal.
    if (d >= base) return fail(invalidSyntax);
    if (n >= cutoff) return fail(outOfRange);
    n *= base;
    const std::uint64_t next = n + d;
    if (next < n) return fail(outOfRange);
    n = next;
  }
  if (underscores && !underscoresOk(unsignedPart)) return fail(invalidSyntax);
  // The magnitude of the lowest int64 value, one more than the highest positive value. So
  // 9223372036854775808 is accepted only with a minus sign, and is returned as min() directly
  // because negating it as a signed number would overflow.
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  if (!negative && n >= limit) return fail(outOfRange);
  if (negative && n > limit) return fail(outOfRange);
  if (negative)
    return n == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
  return static_cast<std::int64_t>(n);
}

// Only these exact spellings count; "yes" or "tRUE" is a syntax error.
std::expected<bool, Error> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::unexpected(text::errorf("parseBool: parsing %q: %s", s, invalidSyntax));
}

Flag::Flag(std::string name, char shorthand, FlagType type, std::string usage)
    : name_(std::move(name)), shorthand_(shorthand), type_(type), usage_(std::move(usage)) {}

// Bool gives an empty name, which makes flagLines leave out the type word, as such a flag needs no
// value.
std::string_view Flag::typeName() const noexcept {
  switch (type_) {
    case FlagType::String:
      return "string";
    case FlagType::Int:
      return "int";
    case FlagType::Bool:
      break;
  }
  return "";
}

// Compares the default's text, not the current value, so the answer stays the same after set.
// flagLines uses it to leave out defaults that say nothing.
bool Flag::defaultIsZero() const noexcept {
  switch (type_) {
    case FlagType::String:
      return defaultText_.empty();
    case FlagType::Int:
      return defaultText_ == "0";
    case FlagType::Bool:
      break;
  }
  return defaultText_ == "false";
}

// The target is written only after the value has been parsed, so a refused value leaves both the
// variable and changed_ as they were. An empty reason means success.
Error Flag::set(std::string_view value) {
  Error reason;
  switch (type_) {
    case FlagType::String:
      stringVar_->assign(value);
      break;
    case FlagType::Bool:
      if (auto b = parseBool(value)) {
        *boolVar_ = *b;
      } else {
        reason = std::move(b.error());
      }
      break;
    case FlagType::Int:
      if (auto n = parseInt(value)) {
        *intVar_ = *n;
      } else {
        reason = std::move(n.error());
      }
      break;
  }
  if (reason)
    return text::errorf("invalid argument %q for %q flag: %v", value, flagDisplayName(*this),
                        reason);
  // Set even when the value equals the default: a required flag counts as given once it was named
  // with a valid value.
  changed_ = true;
  return {};
}

Flag& FlagSet::add(std::string name, char shorthand, FlagType type, std::string usage) {
  // Each Flag has its own allocation so that its address survives growth of the vector. The
  // returned reference and the pointers into ownString_, ownBool_ and ownInt_ depend on that.
  flags_.push_back(std::make_unique<Flag>(std::move(name), shorthand, type, std::move(usage)));
  return *flags_.back();
}

// A given var is overwritten with the default at once and its pointer is kept, so it must outlive
// any later set or read through the flag. The same holds for addBool and addInt.
Flag& FlagSet::addString(std::string name, char shorthand, std::string_view def, std::string usage,
                         std::string* var) {
  Flag& f = add(std::move(name), shorthand, FlagType::String, std::move(usage));
  f.stringVar_ = var ? var : &f.ownString_;
  f.stringVar_->assign(def);
  f.defaultText_.assign(def);
  return f;
}

Flag& FlagSet::addBool(std::string name, char shorthand, bool def, std::string usage, bool* var) {
  Flag& f = add(std::move(name), shorthand, FlagType::Bool, std::move(usage));
  f.boolVar_ = var ? var : &f.ownBool_;
  *f.boolVar_ = def;
  f.defaultText_ = def ? "true" : "false";
  return f;
}

Flag& FlagSet::addInt(std::string name, char shorthand, std::int64_t def, std::string usage,
                      std::int64_t* var) {
  Flag& f = add(std::move(name), shorthand, FlagType::Int, std::move(usage));
  f.intVar_ = var ? var : &f.ownInt_;
  *f.intVar_ = def;
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars has room for any
  // input and its error code needs no test.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, def);
  f.defaultText_.assign(buf, r.ptr);
  return f;
}

// Returns the first match in order of registration, so of two flags with one name the earlier
// wins.
Flag* FlagSet::lookup(std::string_view name) const noexcept {
  for (const auto& f : flags_)
    if (f->name() == name) return f.get();
  return nullptr;
}

Flag* FlagSet::lookupShorthand(char c) const noexcept {
  // Zero marks a flag without a shorthand; without this test it would match the first such flag.
  if (c == 0) return nullptr;
  for (const auto& f : flags_)
    if (f->shorthand() == c) return f.get();
  return nullptr;
}

bool FlagSet::markRequired(std::string_view name) noexcept {
  Flag* f = lookup(name);
  if (f) f->markRequired();
  return f != nullptr;
}

namespace detail {

Error parseFlags(const Command& cmd, std::span<const std::string> words,
                 std::vector<std::string>& positional) {
  Scanner scanner(cmd, words, Scanner::Rule::Parse);
  while (auto item = scanner.next()) {
    switch (item->kind) {
      case Scanner::Kind::Positional:
        // The item's word is a view into words; this makes a copy, so positional does not depend
        // on them afterwards.
        positional.emplace_back(item->word);
        break;
      // The "--" itself is dropped; the scanner reports every word after it as positional.
      case Scanner::Kind::EndOfFlags:
        break;
      case Scanner::Kind::Flag:
        if (Error err = item->flag->set(item->value)) return err;
        break;
      case Scanner::Kind::Error:
        return std::move(item->error);
    }
  }
  return {};
}

}  // namespace detail
}  // namespace cli
