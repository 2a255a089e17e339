#include "log/log.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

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

constexpr std::uint64_t ones = 0x0101010101010101;
constexpr std::uint64_t highBits = 0x8080808080808080;

// Whether any of the eight bytes in `word` is special. Every byte is tested within its own
// eight bits (its low seven bits plus at most 0x7F never carry into the next byte), so no
// neighbour can hide or fake one.
constexpr bool anySpecial(std::uint64_t word) noexcept {
  const std::uint64_t low = word & ~highBits;
  const std::uint64_t printable = low + 0x60 * ones;  // high bit: at least 0x20
  const std::uint64_t del = low + ones;               // high bit: 0x7F
  const std::uint64_t notQuote = (low ^ ('"' * ones)) + 0x7F * ones;
  const std::uint64_t notBackslash = (low ^ ('\\' * ones)) + 0x7F * ones;
  return ((word | ~printable | del | ~notQuote | ~notBackslash) & highBits) != 0;
}

// The length of the run at the start of `s` that needs no escaping. Messages are mostly
// plain ASCII, and a list writes one per row, so the scan tests eight bytes at a time.
std::size_t plainPrefix(std::string_view s) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if (anySpecial(word)) break;
  }
  while (i < s.size() && !special[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t j = i + plainPrefix(s.substr(i));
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

void Logger::write(Level level, std::string_view message) const {
  if (!enabled(level)) return;
  // One buffer for all lines: a long run of lines (a list) allocates only while lines grow.
  line_.clear();
  appendLine(line_, level, message);
  const text::Error err = text::writeAll(fd_, line_, path_);
  if (err) {
    // The line is lost; say so on the notice stream, once for each lost line, and carry
    // on regardless.
    (void)text::writeAll(noticeFd_, "jsonlog: could not write event: " + err.text() + "\n",
                         "/dev/stderr");
  }
}

namespace {
std::optional<Logger> process;
}

void installProcessLogger() {
  signal(SIGPIPE, SIG_DFL);
  process.emplace(STDOUT_FILENO, "/dev/stdout", STDERR_FILENO);
}

Logger& processLogger() noexcept {
  // A logger used before installation still writes to standard output.
  if (!process) process.emplace(STDOUT_FILENO, "/dev/stdout", STDERR_FILENO);
  return *process;
}

}  // namespace jsonlog
