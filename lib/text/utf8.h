// UTF-8 decoding (RFC 3629) and the Unicode properties the tool needs (Unicode 15.0, from
// utf8proc).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text::utf8 {

struct Decoded {
  char32_t rune = 0;
  std::size_t size = 0;  // 0: `s` is empty or starts with an ill-formed byte
};

// Decodes the well-formed character at the start of `s`: shortest form, no surrogate halves,
// nothing above U+10FFFF, not cut short (utf8proc's utf8proc_iterate).
Decoded decode(std::string_view s) noexcept;

// The number of characters in `s`, each ill-formed byte counting as one.
std::size_t countChars(std::string_view s) noexcept;

// General category L, M, N, P or S, or the ASCII space.
bool isPrintable(char32_t c) noexcept;

// The Unicode White_Space property.
bool isWhiteSpace(char32_t c) noexcept;

// `s` without leading and trailing White_Space characters.
std::string_view trimSpace(std::string_view s) noexcept;

// `s` with every well-formed character lower-cased (simple case mapping); other bytes kept.
std::string toLower(std::string_view s);

// Appends the UTF-8 form of `c` (utf8proc's utf8proc_encode_char): one to four bytes for a
// value up to U+10FFFF, surrogate halves included; nothing for a larger value.
void appendRune(std::string& out, char32_t c);

}  // namespace text::utf8
