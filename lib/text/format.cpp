/*
 * Expands a format in one left-to-right pass: literal text is copied, and each verb takes the next
 * argument, whose kind picks how it is written. The result goes straight into the caller's string,
 * and padding is inserted afterwards in front of what the argument added. Quoting decodes one
 * UTF-8 character at a time and falls from plain text to short escapes to hex escapes. Mistakes in
 * a format do not stop it: a missing verb or argument leaves a marker in the output, and surplus
 * arguments are ignored.
 */
#include "text/format.h"

#include <charconv>

#include "text/ascii.h"
#include "text/utf8.h"

namespace text {
namespace {

// Writes exactly `digits` digits, highest nibble first, filling up with zeros and dropping higher
// bits: 0x1F with 4 digits gives "001f".
void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += ascii::lowerHex[(value >> shift) & 0xF];
}

// Leaves `out` untouched when it returns false, so the caller can go on to a hex form.
bool appendSimpleEscape(std::string& out, char32_t c) {
  const char* e = nullptr;
  switch (c) {
    case '\a':
      e = "\\a";
      break;
    case '\b':
      e = "\\b";
      break;
    case '\f':
      e = "\\f";
      break;
    case '\n':
      e = "\\n";
      break;
    case '\r':
      e = "\\r";
      break;
    case '\t':
      e = "\\t";
      break;
    case '\v':
      e = "\\v";
      break;
    default:
      return false;
  }
  out += e;
  return true;
}

// A text fits between backquotes when it is well-formed UTF-8 without backquotes, control
// characters other than tab, DEL or a byte-order mark.
bool canBackquote(std::string_view s) {
  while (!s.empty()) {
    const utf8::Decoded d = utf8::decode(s);
    if (!d.size) return false;
    const char32_t c = d.rune;
    if (c == '`' || c == 0x7F || c == 0xFEFF || (c < 0x20 && c != '\t')) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

void appendInt(std::string& out, std::int64_t n) {
  // The longest value, "-9223372036854775808", takes 20 characters, so the conversion cannot run
  // out of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const utf8::Decoded d = utf8::decode(s);
    if (!d.size) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      // Only one byte is dropped, so a well-formed character right after the bad byte is still
      // found.
      s.remove_prefix(1);
      continue;
    }
    const char32_t c = d.rune;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (utf8::isPrintable(c)) {
      out.append(s.substr(0, d.size));
    } else if (appendSimpleEscape(out, c)) {
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      appendHex(out, c, 2);
    } else if (c < 0x10000) {
      out += "\\u";
      appendHex(out, c, 4);
    } else {
      out += "\\U";
      appendHex(out, c, 8);
    }
    s.remove_prefix(d.size);
  }
  out += '"';
}

std::string quoteLetter(char letter) {
  const auto c = static_cast<unsigned char>(letter);
  std::string out = "'";
  if (c == '\'' || c == '\\') {
    out += '\\';
    out += letter;
  } else if (c >= 0x20 && c < 0x7F) {
    out += letter;
  } else if (!appendSimpleEscape(out, c)) {
    out += "\\x";
    appendHex(out, c, 2);
  }
  out += '\'';
  return out;
}

// Appends one argument for `verb` ('s', 'v', 'd', 'q', 'w'); `sharp` is the '#' flag.
void appendArg(std::string& out, char verb, bool sharp, const Arg& arg) {
  switch (arg.kind()) {
    case Arg::Kind::Int:
      appendInt(out, arg.integer());
      return;
    case Arg::Kind::Letter:
      if (verb == 'q') {
        out += quoteLetter(arg.letterValue());
      } else {
        out += arg.letterValue();
      }
      return;
    case Arg::Kind::List: {
      out += '[';
      bool first = true;
      for (const std::string& item : arg.list()) {
        if (!first) out += ' ';
        first = false;
        // Each item goes through as a text with the same verb and flag, so a list of a and b under
        // %q reads ["a" "b"].
        appendArg(out, verb, sharp, Arg(std::string_view(item)));
      }
      out += ']';
      return;
    }
    case Arg::Kind::Text:
    case Arg::Kind::Error:
      if (verb != 'q') {
        out += arg.text();
      } else if (sharp && canBackquote(arg.text())) {
        out.append("`").append(arg.text()).append("`");
      } else {
        appendQuoted(out, arg.text());
      }
      return;
  }
}

}  // namespace

void appendRightAligned(std::string& out, std::string_view s, std::size_t width) {
  const std::size_t chars = utf8::countChars(s);
  if (chars < width) out.append(width - chars, ' ');
  out.append(s);
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

void appendFormat(std::string& out, std::string_view format, std::span<const Arg> args) {
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    // The flag is looked for before the width: "%#10q" works, whereas in "%10#q" the '#' would be
    // taken as the verb.
    const bool sharp = i < format.size() && format[i] == '#';
    if (sharp) ++i;
    std::size_t width = 0;
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i)
      width = width * 10 + static_cast<std::size_t>(format[i] - '0');
    if (i == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.size()) {
      out.append("%!").append(1, verb).append("(MISSING)");
      continue;
    }
    const Arg& arg = args[next++];
    const std::size_t start = out.size();
    appendArg(out, verb, sharp, arg);
    if (width == 0) continue;
    // Counted in characters, not bytes: "é" under "%3s" is two bytes but one character, so two
    // spaces go in at `start`, ahead of the argument and after the text before it.
    const std::size_t chars = utf8::countChars(std::string_view(out).substr(start));
    if (chars < width) out.insert(start, width - chars, ' ');
  }
}

}  // namespace text
