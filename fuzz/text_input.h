// The body of fuzz_text, shared with the replay test of the text layer: the input as a text
// through the JSON line escaping, the quoting, the formatter and the UTF-8 helpers, with
// the properties their outputs must have.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "log/log.h"
#include "text/error.h"
#include "text/format.h"
#include "text/utf8.h"

namespace qvfuzz {

namespace textfuzz {

namespace utf8 = text::utf8;

inline bool wellFormed(std::string_view s) {
  while (!s.empty()) {
    const utf8::Decoded d = utf8::decode(s);
    if (!d.size) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits at s[at...]; -1 when they are not there.
inline std::int64_t readHex(std::string_view s, std::size_t at, std::size_t digits) {
  if (at + digits > s.size()) return -1;
  std::int64_t v = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    const int h = hexValue(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// `s` as a JSON reader sees it: each ill-formed byte as U+FFFD.
inline std::string withReplacements(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const utf8::Decoded d = utf8::decode(s);
    if (d.size) {
      out.append(s.substr(0, d.size));
      s.remove_prefix(d.size);
    } else {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    }
  }
  return out;
}

// The value of the JSON string `json`, as a JSON reader decodes it; empty with `wrong` set
// when it is not a valid JSON string.
inline std::string readJsonString(std::string_view json, std::string& wrong) {
  std::string out;
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') {
    wrong = "not between double quotes";
    return out;
  }
  const std::string_view body = json.substr(1, json.size() - 2);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '"') {
      wrong = "a bare double quote inside";
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == body.size()) {
      wrong = "a backslash at the end";
      return out;
    }
    switch (body[i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        const std::int64_t v = readHex(body, i + 1, 4);
        // The escaping writes no surrogate halves; a pair would be needed for them.
        if (v < 0 || (v >= 0xD800 && v <= 0xDFFF)) {
          wrong = "a bad \\u escape";
          return out;
        }
        utf8::appendRune(out, static_cast<char32_t>(v));
        i += 4;
        break;
      }
      default:
        wrong = "an unknown escape";
        return out;
    }
  }
  return out;
}

inline std::string checkJson(std::string_view s) {
  std::string json;
  jsonlog::appendJsonString(json, s);
  if (json.size() < 2 || json.front() != '"' || json.back() != '"')
    return "JSON string not between double quotes";
  if (!wellFormed(json)) return "JSON string is not valid UTF-8";
  for (const char c : json) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return "raw control byte in the JSON string";
  }
  std::string wrong;
  const std::string value = readJsonString(json, wrong);
  if (!wrong.empty()) return "JSON string: " + wrong;
  if (value != withReplacements(s)) return "JSON string does not read back as the text";

  struct Named {
    jsonlog::Level level;
    std::string_view name;
  };
  constexpr Named levels[] = {{jsonlog::Level::Debug, "debug"},
                              {jsonlog::Level::Info, "info"},
                              {jsonlog::Level::Warn, "warn"},
                              {jsonlog::Level::Error, "error"}};
  const auto [level, name] = levels[s.size() % 4];
  std::string expected = "{\"level\":\"";
  expected += name;
  expected += '"';
  if (!s.empty()) expected += ",\"message\":" + json;
  expected += "}\n";
  if (jsonlog::encodeLine(level, s) != expected) return "encodeLine differs from its parts";
  return {};
}

// The text that the double-quoted form `q` stands for; `wrong` set when `q` holds anything
// quote() must not write.
inline std::string unquote(std::string_view q, std::string& wrong) {
  std::string out;
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') {
    wrong = "not between double quotes";
    return out;
  }
  std::string_view body = q.substr(1, q.size() - 2);
  while (!body.empty()) {
    const utf8::Decoded d = utf8::decode(body);
    if (!d.size) {
      wrong = "an ill-formed byte as it is";
      return out;
    }
    if (d.rune == '"') {
      wrong = "a bare double quote inside";
      return out;
    }
    if (d.rune != '\\') {
      if (!utf8::isPrintable(d.rune)) {
        wrong = "a character that is not printable as it is";
        return out;
      }
      out.append(body.substr(0, d.size));
      body.remove_prefix(d.size);
      continue;
    }
    if (body.size() < 2) {
      wrong = "a backslash at the end";
      return out;
    }
    const char e = body[1];
    std::size_t digits = 0;
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        wrong = "an unknown escape";
        return out;
    }
    if (digits == 0) {
      body.remove_prefix(2);
      continue;
    }
    const std::int64_t v = readHex(body, 2, digits);
    if (v < 0 || (digits > 2 && (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)))) {
      wrong = "a bad hex escape";
      return out;
    }
    if (digits == 2) {
      out += static_cast<char>(v);
    } else {
      utf8::appendRune(out, static_cast<char32_t>(v));
    }
    body.remove_prefix(2 + digits);
  }
  return out;
}

inline std::string checkQuote(std::string_view s) {
  const std::string q = text::quote(s);
  if (!wellFormed(q)) return "quoted form is not valid UTF-8";
  for (const char c : q) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return "raw control byte in the quoted form";
  }
  std::string wrong;
  if (unquote(q, wrong) != s || !wrong.empty())
    return "quoted form " + (wrong.empty() ? "does not read back as the text" : wrong);
  if (text::format("%q", s) != q) return "%q differs from quote()";
  const std::string bq = text::format("%#q", s);
  if (bq != q &&
      (bq != "`" + std::string(s) + "`" || s.find('`') != std::string_view::npos || !wellFormed(s)))
    return "%#q is neither the backquoted text nor the quoted form";

  // Each byte as a letter: printable ASCII between single quotes, reading back as the byte.
  bool seen[256] = {};
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (seen[b]) continue;
    seen[b] = true;
    const std::string l = text::format("%q", text::Arg::letter(c));
    if (l.size() < 3 || l.front() != '\'' || l.back() != '\'')
      return "%q of a letter not between single quotes";
    for (const char x : l)
      if (x < 0x20 || x >= 0x7F) return "%q of a letter writes a byte that is not printable ASCII";
    // Inside the quotes: the byte itself (not a quote or backslash), \' or an escape of the
    // double-quoted form.
    const std::string inner = l.substr(1, l.size() - 2);
    std::string back;
    if (inner.size() == 1 && inner != "'" && inner != "\\") {
      back = inner;
    } else if (inner == "\\'") {
      back = "'";
    } else if (inner.starts_with('\\')) {
      back = unquote("\"" + inner + "\"", wrong);
    }
    if (back != std::string(1, c) || !wrong.empty())
      return "%q of a letter does not read back as the byte";
  }
  return {};
}

// A format whose widths stay small: the input as a format must not ask for huge padding,
// which only the program's own formats could do.
inline bool smallWidths(std::string_view s) {
  std::size_t run = 0;
  for (const char c : s) {
    run = c >= '0' && c <= '9' ? run + 1 : 0;
    if (run > 3) return false;
  }
  return true;
}

inline std::string checkFormat(std::string_view s) {
  const std::size_t chars = utf8::countChars(s);
  if (chars > s.size() || (chars == 0) != s.empty()) return "countChars out of bounds";
  const std::string right = text::format("%60s", s);
  if (utf8::countChars(right) != std::max<std::size_t>(60, chars) || !right.ends_with(s) ||
      right.find_first_not_of(' ') < right.size() - s.size())
    return "%60s is not the text right-aligned in max(60, its length) characters";

  if (smallWidths(s)) {
    // The input as a format: every verb and flag combination must just fill in or mark.
    const text::Error cause("the cause");
    const std::string list[] = {"a", std::string(s)};
    (void)text::format(s, s, std::int64_t{-42}, cause, text::Arg::letter(s.empty() ? 'x' : s[0]),
                       std::span<const std::string>(list));
    if (text::errorf(s, cause, s).text() != text::format(s, cause, s))
      return "errorf's text is not format's";
  }
  return {};
}

inline std::string checkUtf8(std::string_view s) {
  const std::string_view t = utf8::trimSpace(s);
  if (t.size() > s.size() ||
      (!t.empty() && (t.data() < s.data() || t.data() + t.size() > s.data() + s.size())))
    return "trimSpace does not return a part of its text";
  if (utf8::trimSpace(t) != t) return "trimSpace of a trimmed text trims more";
  // Neither end of the result is a white-space character.
  utf8::Decoded first = utf8::decode(t), last{};
  for (std::string_view rest = t; !rest.empty();) {
    last = utf8::decode(rest);
    rest.remove_prefix(last.size ? last.size : 1);
  }
  if ((first.size && utf8::isWhiteSpace(first.rune)) ||
      (last.size && utf8::isWhiteSpace(last.rune)))
    return "trimSpace leaves white space at an end";

  const std::string lower = utf8::toLower(s);
  if (utf8::countChars(lower) != utf8::countChars(s)) return "toLower changes the length";
  if (wellFormed(s) && !wellFormed(lower)) return "toLower of valid UTF-8 is not valid UTF-8";
  return {};
}

}  // namespace textfuzz

// Empty when every output has its properties; otherwise what is wrong.
inline std::string checkTextInput(std::string_view s) {
  for (auto check :
       {textfuzz::checkJson, textfuzz::checkQuote, textfuzz::checkFormat, textfuzz::checkUtf8}) {
    std::string wrong = check(s);
    if (!wrong.empty()) return wrong;
  }
  return {};
}

}  // namespace qvfuzz
