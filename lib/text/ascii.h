// ASCII helpers: hex digits and letter case of the 26 Latin letters only, whatever the
// locale. Each byte outside them is left as it is. Constant tables, no state.
#pragma once

#include <string>
#include <string_view>

namespace text::ascii {

// The hex digits by value, indexed by a nibble: lowerHex[0xA] is 'a', upperHex[0xA] 'A'.
inline constexpr char lowerHex[] = "0123456789abcdef";
inline constexpr char upperHex[] = "0123456789ABCDEF";

// The value of a hex digit of either case; -1 for any other byte.
constexpr int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char toLower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char toUpper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// `s` with every ASCII letter in upper case.
inline std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toUpper(c);
  return out;
}

// True when `a` and `b` are equal but for the case of ASCII letters.
constexpr bool equalFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (toLower(a[i]) != toLower(b[i])) return false;
  return true;
}

// `s` with its first byte in lower case when that is an ASCII letter.
inline std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = toLower(s[0]);
  return s;
}

}  // namespace text::ascii
