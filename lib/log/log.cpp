#include "log/log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

#include "os/os.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace jsonlog {
namespace {

// Each level's name by its value, and after them the name a value outside Level gets.
constexpr std::array<std::string_view, 5> levelNames = {"debug", "info", "warn", "error", ""};

std::size_t levelIndex(Level level) noexcept {
  const auto i = static_cast<std::size_t>(level);
  return i < levelNames.size() - 1 ? i : levelNames.size() - 1;
}

std::string_view levelName(Level level) noexcept { return levelNames[levelIndex(level)]; }

// Each level's line up to the opening quote of its message, made from its name when the
// program is compiled, so that a line is started with one append.
constexpr std::string_view startHead = R"({"level":")";
constexpr std::string_view startTail = R"(","message":")";

constexpr std::size_t longestName =
    std::ranges::max(levelNames, {}, &std::string_view::size).size();

struct LineStart {
  std::array<char, startHead.size() + longestName + startTail.size()> bytes{};
  std::size_t size = 0;
};

constexpr auto lineStarts = [] {
  std::array<LineStart, levelNames.size()> starts{};
  for (std::size_t i = 0; i < levelNames.size(); ++i)
    for (std::string_view part : {startHead, levelNames[i], startTail})
      for (char c : part) starts[i].bytes[starts[i].size++] = c;
  return starts;
}();

// A line up to the opening quote of its message.
std::string_view lineStart(Level level) noexcept {
  const LineStart& start = lineStarts[levelIndex(level)];
  return {start.bytes.data(), start.size};
}

// The bytes that a JSON string cannot hold as they are (or, from 0x80 on, only as part of a
// well-formed UTF-8 character).
constexpr auto special = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 256; ++b) table[b] = b < 0x20 || b >= 0x7F || b == '"' || b == '\\';
  return table;
}();

// Sixteen bytes at a time, in the vector types of GCC and Clang (SSE2 on x86-64, NEON on
// ARM, plain words elsewhere): messages are mostly plain ASCII and a list writes one per
// row; this took escaping from about four instructions a byte to under two.
using Bytes = unsigned char __attribute__((vector_size(16)));

// The index of the first byte among the sixteen at `p` that needs escaping, or 16.
std::size_t firstSpecial(const char* p) noexcept {
  Bytes v;
  std::memcpy(&v, p, sizeof v);
  const auto found = (v < 0x20) | (v >= 0x7F) | (v == '"') | (v == '\\');
  std::uint64_t halves[2];  // each found byte is 0xFF, the others 0
  std::memcpy(halves, &found, sizeof halves);
  for (std::size_t h = 0; h < 2; ++h) {
    if (halves[h] == 0) continue;
    const int bits = std::endian::native == std::endian::little ? std::countr_zero(halves[h])
                                                                : std::countl_zero(halves[h]);
    return 8 * h + static_cast<std::size_t>(bits) / 8;
  }
  return sizeof(Bytes);
}

// The length of the run at the start of `s` that needs no escaping.
std::size_t plainPrefix(std::string_view s) noexcept {
  constexpr std::size_t n = sizeof(Bytes);
  if (s.size() < n) {
    std::size_t i = 0;
    while (i < s.size() && !special[static_cast<unsigned char>(s[i])]) ++i;
    return i;
  }
  std::size_t i = 0;
  for (; i + n <= s.size(); i += n)
    if (const std::size_t k = firstSpecial(s.data() + i); k < n) return i + k;
  if (i == s.size()) return i;
  // The last sixteen bytes: those before `i` among them are plain already.
  const std::size_t k = firstSpecial(s.data() + s.size() - n);
  return k < n ? s.size() - n + k : s.size();
}

// `s` escaped for the inside of a JSON string.
void appendEscaped(std::string& out, std::string_view s) {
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
        out += text::ascii::lowerHex[b >> 4];
        out += text::ascii::lowerHex[b & 0xF];
    }
    ++i;
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  appendEscaped(out, s);
  out += '"';
}

void appendLine(std::string& line, Level level, std::string_view message) {
  if (message.empty()) {
    line.append(R"({"level":")").append(levelName(level)).append("\"}\n");
    return;
  }
  line += lineStart(level);
  appendEscaped(line, message);
  line += "\"}\n";
}

std::string encodeLine(Level level, std::string_view message) {
  std::string line;
  line.reserve(message.size() + 32);
  appendLine(line, level, message);
  return line;
}

Logger::Logger(int fd, std::string path, int noticeFd) noexcept
    : fd_(fd), path_(std::move(path)), noticeFd_(noticeFd) {}

namespace {

constexpr std::size_t blockSize = 4096;  // PIPE_BUF on Linux

}  // namespace

template <class Fill>
void Logger::emit(Fill&& fill) {
  try {
    line_.clear();
    fill();
  } catch (const std::bad_alloc&) {
    message_ = std::string();
    line_ = std::string();
    lose(text::Error("out of memory"));
    return;
  }
  if (batching_ && line_.size() <= blockSize) {
    if (block_.size() + line_.size() > blockSize) writeBlock();
    block_ += line_;  // within the capacity the Batch reserved
    return;
  }
  if (batching_) writeBlock();
  writeLine();
}

void Logger::writeLine() {
  if (text::Error err = os::writeAll(fd_, line_, path_)) lose(err);
}

void Logger::writeBlock() {
  if (block_.empty()) return;
  std::size_t written = 0;
  const text::Error err = os::writeAll(fd_, block_, path_, &written);
  if (err) {
    // The lines wholly out are done; one cut short is lost with this error, as a line written
    // alone would be; each line after it is tried alone.
    std::string_view rest(block_);
    const std::size_t cut = written == 0 ? 0 : rest.rfind('\n', written - 1) + 1;
    rest.remove_prefix(cut);
    if (written > cut) {
      lose(err);
      rest.remove_prefix(rest.find('\n') + 1);
    }
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n') + 1;
      if (text::Error again = os::writeAll(fd_, rest.substr(0, end), path_)) lose(again);
      rest.remove_prefix(end);
    }
  }
  block_.clear();
}

void Logger::lose(const text::Error& err) {
  lost_ = true;
  // The line is lost; the notice says so and the run carries on regardless.
  (void)os::writeAll(noticeFd_, "jsonlog: could not write event: " + err.text() + "\n",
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

Batch::Batch(Logger& log) : log_(log) {
  log_.writeBlock();
  try {
    log_.block_.reserve(blockSize);
  } catch (const std::bad_alloc&) {
    return;  // line by line, as without a Batch
  }
  log_.batching_ = true;
}

Batch::~Batch() {
  log_.writeBlock();
  log_.batching_ = false;
}

}  // namespace jsonlog
