/*
 * Decides from its characters alone which YAML 1.1 type a scalar has, and converts between tag
 * names and Tag values. resolvePlain takes out the null words first, then uses the first byte to
 * send the text either to the boolean words or to the integer, float and timestamp tests, in that
 * order; what none of them accepts is a string. These tests check form only: no number is
 * computed, so a value too large for a machine type still counts as Int. The longer forms are
 * matched by moving an index through the text, and they hold only when it reaches the end. No
 * state is kept between calls.
 */
#include "yaml/resolve.h"

namespace yaml {

namespace {

constexpr std::string_view yamlTagPrefix = "tag:yaml.org,2002:";

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The index of the first byte of `s` at or after `i` that is not a digit or "_".
std::size_t skipDigits(std::string_view s, std::size_t i) noexcept {
  while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) ++i;
  return i;
}

// True for an empty `s`, so callers that need at least one character must check the length first.
template <class Pred>
bool allOf(std::string_view s, Pred pred) noexcept {
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

std::string_view withoutSign(std::string_view s) noexcept {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}

// Consumes the sexagesimal groups (":" [0-5]?[0-9])+ of `s` from `i`; each group ends at
// `end`, at ":" or at the end of `s`. Returns the index after them, or npos.
std::size_t skipSexagesimal(std::string_view s, std::size_t i, char end) noexcept {
  const auto endsGroup = [&](std::size_t j) { return j == s.size() || s[j] == ':' || s[j] == end; };
  bool any = false;
  while (i < s.size() && s[i] == ':') {
    ++i;
    // Two digits are tried before one, and endsGroup stops a group from being cut short: ":75"
    // fails because 7 is above 5 and the lone 7 is followed by another digit.
    if (i + 1 < s.size() && s[i] >= '0' && s[i] <= '5' && isDigit(s[i + 1]) && endsGroup(i + 2))
      i += 2;
    else if (i < s.size() && isDigit(s[i]) && endsGroup(i + 1))
      i += 1;
    else
      return std::string_view::npos;
    any = true;
  }
  // Without a single group the result is npos, which never equals s.size(), so callers can compare
  // the two directly.
  return any ? i : std::string_view::npos;
}

bool isInt(std::string_view s) noexcept {
  s = withoutSign(s);
  if (s.empty()) return false;
  // With nothing after the prefix, "0b" and "0x" fall through to the octal test, which refuses the
  // letter.
  if (s.size() > 2 && s[0] == '0' && s[1] == 'b')
    return allOf(s.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; });
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x')
    return allOf(s.substr(2), [](char c) {
      return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_';
    });
  // A leading zero commits to octal: "017" and "0" are integers, while "089" and "0:30" are not.
  if (s[0] == '0')
    return allOf(s.substr(1), [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
  if (!isDigit(s[0])) return false;
  const std::size_t i = skipDigits(s, 1);
  // "190:20:30" stops at index 3 after the digits, then two groups carry it to 9, the full length.
  return i == s.size() || skipSexagesimal(s, i, '\0') == s.size();
}

bool isFloat(std::string_view s) noexcept {
  // Tested before the sign is removed, so "-.inf" is a float but "-.nan" is not.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  s = withoutSign(s);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  if (s.empty()) return false;
  std::size_t i = 0;
  if (isDigit(s[0])) {
    i = skipDigits(s, 1);
    if (i < s.size() && s[i] == ':') {
      // Sexagesimal: the groups, then "." and the fraction.
      i = skipSexagesimal(s, i, '.');
      if (i == std::string_view::npos || i == s.size() || s[i] != '.') return false;
      return skipDigits(s, i + 1) == s.size();
    }
  }
  // A dot is required, so "1e+3" is not a float, while "1.e+3" is.
  if (i == s.size() || s[i] != '.') return false;
  const bool lead = i > 0;
  const std::size_t j = skipDigits(s, i + 1);
  if (!lead && j == i + 1) return false;  // "." alone, or "." before the exponent
  if (j == s.size()) return true;
  // The exponent: [eE][-+][0-9]+.
  if (s[j] != 'e' && s[j] != 'E') return false;
  // Ensures at least one character follows the exponent's sign, since allOf would accept none;
  // "1.5e+" and "1.5e3" both fail.
  if (j + 2 >= s.size() || (s[j + 1] != '-' && s[j + 1] != '+')) return false;
  return allOf(s.substr(j + 2), isDigit);
}

// Reads `least` to `most` digits at `i`; false when there are fewer than `least`.
bool digits(std::string_view s, std::size_t& i, std::size_t least, std::size_t most) noexcept {
  std::size_t n = 0;
  while (n < most && i < s.size() && isDigit(s[i])) ++i, ++n;
  return n >= least;
}

// Leaves `i` in place on a mismatch, which lets callers try alternatives or optional parts in
// turn.
bool expect(std::string_view s, std::size_t& i, char c) noexcept {
  if (i < s.size() && s[i] == c) {
    ++i;
    return true;
  }
  return false;
}

bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }

bool isTimestamp(std::string_view s) noexcept {
  std::size_t i = 0;
  if (!digits(s, i, 4, 4) || !expect(s, i, '-')) return false;
  // The date alone takes two-digit months and days.
  if (s.size() == 10)
    return isDigit(s[5]) && isDigit(s[6]) && s[7] == '-' && isDigit(s[8]) && isDigit(s[9]);
  if (!digits(s, i, 1, 2) || !expect(s, i, '-') || !digits(s, i, 1, 2)) return false;
  if (i < s.size() && (s[i] == 'T' || s[i] == 't')) {
    ++i;
  } else {
    const std::size_t start = i;
    while (i < s.size() && isBlank(s[i])) ++i;
    // A date with one-digit parts and no time, such as "2001-1-2", ends here and is refused.
    if (i == start) return false;
  }
  if (!digits(s, i, 1, 2) || !expect(s, i, ':') || !digits(s, i, 2, 2) || !expect(s, i, ':') ||
      !digits(s, i, 2, 2))
    return false;
  if (expect(s, i, '.'))
    while (i < s.size() && isDigit(s[i])) ++i;
  if (i == s.size()) return true;
  while (i < s.size() && isBlank(s[i])) ++i;
  if (expect(s, i, 'Z')) return i == s.size();
  if (!expect(s, i, '-') && !expect(s, i, '+')) return false;
  if (!digits(s, i, 1, 2)) return false;
  // The minutes of the offset are optional but need the colon: "-5" and "+05:30" pass, "+0530"
  // leaves two digits unread and fails.
  if (expect(s, i, ':') && !digits(s, i, 2, 2)) return false;
  return i == s.size();
}

}  // namespace

std::string_view tagName(Tag tag) noexcept {
  switch (tag) {
    case Tag::Null:
      return "null";
    case Tag::Bool:
      return "bool";
    case Tag::Int:
      return "int";
    case Tag::Float:
      return "float";
    case Tag::Timestamp:
      return "timestamp";
    case Tag::Str:
      return "str";
    case Tag::Seq:
      return "seq";
    case Tag::Map:
      return "map";
    case Tag::Other:
      break;
  }
  return "";
}

Tag tagFromName(std::string_view tag) noexcept {
  if (tag == "!") return Tag::Str;
  if (!tag.starts_with(yamlTagPrefix)) return Tag::Other;
  const std::string_view name = tag.substr(yamlTagPrefix.size());
  // Other is left out of the list because its name is empty. A new Tag needs an entry both here
  // and in tagName to be recognised.
  for (Tag t :
       {Tag::Null, Tag::Bool, Tag::Int, Tag::Float, Tag::Timestamp, Tag::Str, Tag::Seq, Tag::Map})
    if (name == tagName(t)) return t;
  return Tag::Other;
}

void appendShortTag(std::string& out, std::string_view tag) {
  if (tag.starts_with(yamlTagPrefix)) {
    out += "!!";
    tag.remove_prefix(yamlTagPrefix.size());
  }
  out += tag;
}

bool isNullWord(std::string_view s) noexcept {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// The result has three states: a word for false still gives an engaged optional, so testing the
// optional itself asks whether `s` is a boolean word, not whether it is true. That is how
// resolvePlain gives Bool for "no".
std::optional<bool> boolWord(std::string_view s) noexcept {
  // Every word is at most five bytes long; the first byte picks the few candidates.
  if (s.empty() || s.size() > 5) return std::nullopt;
  switch (s[0]) {
    case 'y':
    case 'Y':
      if (s == "y" || s == "Y" || s == "yes" || s == "Yes" || s == "YES") return true;
      break;
    case 't':
    case 'T':
      if (s == "true" || s == "True" || s == "TRUE") return true;
      break;
    case 'n':
    case 'N':
      if (s == "n" || s == "N" || s == "no" || s == "No" || s == "NO") return false;
      break;
    case 'f':
    case 'F':
      if (s == "false" || s == "False" || s == "FALSE") return false;
      break;
    case 'o':
    case 'O':
      if (s == "on" || s == "On" || s == "ON") return true;
      if (s == "off" || s == "Off" || s == "OFF") return false;
      break;
  }
  return std::nullopt;
}

Tag resolvePlain(std::string_view s) noexcept {
  if (isNullWord(s)) return Tag::Null;
  // Safe to read because isNullWord has already taken the empty text.
  const char c = s[0];
  // Only a digit, a sign or a dot can begin a number or a timestamp.
  if (!isDigit(c) && c != '-' && c != '+' && c != '.') return boolWord(s) ? Tag::Bool : Tag::Str;
  if (isInt(s)) return Tag::Int;
  if (isFloat(s)) return Tag::Float;
  if (isDigit(c) && isTimestamp(s)) return Tag::Timestamp;
  return Tag::Str;
}

}  // namespace yaml
