#include "log/log.h"

#include <unistd.h>

#include <array>
#include <new>

#include "text/system.h"
#include "text/utf8.h"

namespace jsonlog {

std::string_view levelName(Level level) noexcept {
  switch (level) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
  }
  return "";
}

namespace {

// The bytes that a JSON string cannot hold as they are (or, from 0x80 on, only as part of a
// well-formed UTF-8 character).
constexpr auto special = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 256; ++b) table[b] = b < 0x20 || b >= 0x7F || b == '"' || b == '\\';
  return table;
}();

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no escaping in one go.
    std::size_t j = i;
    while (j < s.size() && !special[static_cast<unsigned char>(s[j])]) ++j;
    out.append(s, i, j - i);
    if (j == s.size()) break;
    i = j;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const text::utf8::Decoded d = text::utf8::decode(s.substr(i));
      if (d.size) {
        out.append(s, i, d.size);
        i += d.size;
      } else {
        out += "\\ufffd";
        ++i;
      }
      continue;
    }
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
    ++i;
  }
  out += '"';
}

void appendLine(std::string& line, Level level, std::string_view message) {
  line += "{\"level\":\"";
  line += levelName(level);
  line += '"';
  if (!message.empty()) {
    line += ",\"message\":";
    appendJsonString(line, message);
  }
  line += "}\n";
}

std::string encodeLine(Level level, std::string_view message) {
  std::string line;
  line.reserve(message.size() + 32);
  appendLine(line, level, message);
  return line;
}

Logger::Logger(int fd, std::string path, int noticeFd) noexcept
    : fd_(fd), path_(std::move(path)), noticeFd_(noticeFd) {}

template <class Fill>
void Logger::emit(Fill&& fill) {
  text::Error err;
  try {
    line_.clear();
    fill();
    err = text::writeAll(fd_, line_, path_);
  } catch (const std::bad_alloc&) {
    message_ = std::string();
    line_ = std::string();
    err = text::Error("out of memory");
  }
  if (!err) return;
  lost_ = true;
  // The line is lost; the notice says so and the run carries on regardless.
  (void)text::writeAll(noticeFd_, "jsonlog: could not write event: " + err.text() + "\n",
                       "/dev/stderr");
}

void Logger::write(Level level, std::string_view message) {
  if (!enabled(level)) return;
  emit([&] { appendLine(line_, level, message); });
}

void Logger::writeFormatted(Level level, std::string_view format, std::span<const text::Arg> args) {
  emit([&] {
    message_.clear();
    text::appendFormat(message_, format, args);
    appendLine(line_, level, message_);
  });
}

}  // namespace jsonlog
