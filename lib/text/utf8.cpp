/*
 * Walks UTF-8 text one character at a time on top of utf8proc. The other functions here that read
 * a string rest on decode(): they move on by the size it gives and take size 0 as an ill-formed
 * byte, which counting and lower-casing pass over singly and trimming stops at. Nothing is kept
 * between calls.
 */
#include "text/utf8.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace text::utf8 {

Decoded decode(std::string_view s) noexcept {
  // ASCII, most of what is decoded, without the call.
  if (!s.empty() && static_cast<unsigned char>(s[0]) < 0x80)
    return {static_cast<char32_t>(s[0]), 1};
  utf8proc_int32_t rune;
  const utf8proc_ssize_t size =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                       static_cast<utf8proc_ssize_t>(s.size()), &rune);
  // utf8proc gives a negative code for ill-formed input and 0 for an empty one; both become size
  // 0.
  if (size <= 0) return {};
  return {static_cast<char32_t>(rune), static_cast<std::size_t>(size)};
}

namespace {

// Eight bytes of `p` as one word, for testing eight ASCII bytes at once.
std::uint64_t load8(const char* p) noexcept {
  std::uint64_t word;
  // Copied because `p` may have any alignment. Byte order does not matter, as the mask treats all
  // eight bytes alike.
  std::memcpy(&word, p, sizeof word);
  return word;
}

constexpr std::uint64_t highBits = 0x8080808080808080;

}  // namespace

std::size_t countChars(std::string_view s) noexcept {
  // Listing pads every row to a width, so this runs once per row: ASCII bytes, each one
  // character, are skipped eight at a time (a word with no high bit set).
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i + 8 <= s.size() && (load8(s.data() + i) & highBits) == 0) i += 8, n += 8;
    // The skip can stop exactly at the end, where s[i] must not be read.
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i, ++n;
      continue;
    }
    // For eight ASCII letters and "é", the skip gives 8 and this adds one character for two bytes,
    // so 10 bytes count as 9.
    const Decoded d = decode(s.substr(i));
    i += d.size ? d.size : 1;
    ++n;
  }
  return n;
}

bool isPrintable(char32_t c) noexcept {
  // Of the space characters only U+0020 passes: U+00A0, for one, has category Zs, which is not
  // listed below.
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

bool isWhiteSpace(char32_t c) noexcept {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) noexcept {
  while (!s.empty()) {
    const Decoded d = decode(s);
    if (!d.size || !isWhiteSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // Step back over continuation bytes to the start of the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const Decoded d = decode(s.substr(start));
    // The size must reach the end exactly: U+3000 (E3 80 80) is three bytes from `start` and is
    // cut off, while a space followed by a stray 0x80 decodes to size 1 of 2 and stops the
    // trimming.
    if (d.size != s.size() - start || !isWhiteSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

void appendRune(std::string& out, char32_t c) {
  utf8proc_uint8_t bytes[4];
  const utf8proc_ssize_t size = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

std::string toLower(std::string_view s) {
  std::string out;
  // Only a first estimate: lower-casing can change the byte length, as the Kelvin sign U+212A
  // (three bytes) becomes "k" (one).
  out.reserve(s.size());
  while (!s.empty()) {
    const Decoded d = decode(s);
    if (!d.size) {
      out += s[0];
      s.remove_prefix(1);
      continue;
    }
    appendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune))));
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace text::utf8
