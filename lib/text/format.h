// printf-style formatting with the few verbs the tool's messages use.
//
//   %s %v  text as is; an Error's text; an integer in decimal; a letter as itself
//   %d     a 64-bit integer in decimal ("-" before a negative one)
//   %q     the double-quoted form (see quote()); a letter (Arg::letter) between single
//          quotes: 'd', '\'', '\\', '\n', '\x01', bytes 0x80 and above as '\xNN'
//   %#q    a text between backquotes when it can be, else as %q; a list as "[`a` `b`]"
//   %w     an Error's text, as %s: it marks a message that wraps another error
//   %%     one "%"
// A decimal width before the verb ("%60s") right-aligns the result in that many characters,
// counted in UTF-8 characters (an ill-formed byte counts as one); nothing is ever cut.
// An argument is never read as a format. A verb without an argument writes "%!v(MISSING)".
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "text/error.h"

namespace text {

class Arg {
 public:
  enum class Kind : std::uint8_t { Text, Error, Int, Letter, List };

  Arg(std::string_view s) noexcept : kind_(Kind::Text), text_(s) {}
  Arg(const std::string& s) noexcept : kind_(Kind::Text), text_(s) {}
  Arg(const char* s) noexcept : kind_(Kind::Text), text_(s) {}
  Arg(const text::Error& e) noexcept : kind_(Kind::Error), text_(e.text()), error_(&e) {}
  Arg(bool b) noexcept : kind_(Kind::Text), text_(b ? "true" : "false") {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Arg(I n)
  noexcept : kind_(Kind::Int), int_(static_cast<std::int64_t>(n)) {}
  Arg(std::span<const std::string> list) noexcept : kind_(Kind::List), list_(list) {}

  // A single letter: %q writes it between single quotes.
  static Arg letter(char c) noexcept {
    Arg a{std::string_view()};
    a.kind_ = Kind::Letter;
    a.letter_ = c;
    return a;
  }

  Kind kind() const noexcept { return kind_; }
  std::string_view text() const noexcept { return text_; }
  const text::Error* error() const noexcept { return error_; }
  std::int64_t integer() const noexcept { return int_; }
  char letterValue() const noexcept { return letter_; }
  std::span<const std::string> list() const noexcept { return list_; }

 private:
  Kind kind_;
  std::string_view text_;
  const text::Error* error_ = nullptr;
  std::int64_t int_ = 0;
  char letter_ = 0;
  std::span<const std::string> list_;
};

// Appends `format` filled with `args` to `out`.
void appendFormat(std::string& out, std::string_view format, std::span<const Arg> args);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  const std::array<Arg, sizeof...(A)> list{Arg(args)...};
  std::string out;
  appendFormat(out, fmt, list);
  return out;
}

// Formats like format(), giving the text as an Error.
template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
  return Error(format(fmt, args...));
}

// Appends `s` right-aligned in `width` characters, the same bytes as "%<width>s" gives, without
// reading a format: for a line per row where the format would cost more than the row.
void appendRightAligned(std::string& out, std::string_view s, std::size_t width);

// The double-quoted form: '"' and '\' escaped, printable characters (Unicode general
// categories L, M, N, P, S and the ASCII space) as they are, \a \b \f \n \r \t \v, other
// control characters as \xNN, an ill-formed UTF-8 byte as \xNN, any other character as
// \uNNNN or \UNNNNNNNN.
std::string quote(std::string_view s);

}  // namespace text
