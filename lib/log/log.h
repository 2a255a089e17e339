// The JSON line logger. One line per call: {"level":"<name>","message":"<text>"} and a line
// feed, assembled in memory and written with one write(2) (continued after short writes and
// EINTR). Each line is out before the call returns: the logger reuses the memory it assembles
// lines in, but holds no output back, so other output to the same descriptor stays in order.
// A failed write loses that line and writes one notice to standard error.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "text/format.h"

namespace jsonlog {

// The levels the program writes, from the least severe; a line names its level in lower case
// ("debug", "info", "warn", "error").
enum class Level : std::int8_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// Appends `s` as a JSON string (quotes included): '"' and '\' escaped, \b \t \n \f \r, other
// bytes below 0x20 and 0x7F as \u00XX, well-formed UTF-8 as is, each ill-formed byte as
// \ufffd.
void appendJsonString(std::string& out, std::string_view s);

// The line's bytes, line feed included; the message member is left out when `message` is
// empty.
std::string encodeLine(Level level, std::string_view message);
// The same, appended to `line`.
void appendLine(std::string& line, Level level, std::string_view message);

class Logger {
 public:
  // Lines go to `fd`, named `path` in write errors; notices go to `noticeFd`.
  Logger(int fd, std::string path, int noticeFd) noexcept;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void setThreshold(Level level) noexcept { threshold_ = level; }

  // Writes one line. A line that could not be written (or assembled, for want of memory)
  // is lost: one notice goes to the notice descriptor and lostLines() turns true.
  void write(Level level, std::string_view message);

  // Writes one line whose message is `format` filled with `args` (see text::format).
  template <class... A>
  void writef(Level level, std::string_view format, const A&... args) {
    if (!enabled(level)) return;
    const std::array<text::Arg, sizeof...(A)> list{text::Arg(args)...};
    writeFormatted(level, format, list);
  }
  template <class... A>
  void debugf(std::string_view f, const A&... a) {
    writef(Level::Debug, f, a...);
  }
  template <class... A>
  void infof(std::string_view f, const A&... a) {
    writef(Level::Info, f, a...);
  }
  template <class... A>
  void warnf(std::string_view f, const A&... a) {
    writef(Level::Warn, f, a...);
  }
  template <class... A>
  void errorf(std::string_view f, const A&... a) {
    writef(Level::Error, f, a...);
  }

  // True once any line has been lost.
  bool lostLines() const noexcept { return lost_; }

 private:
  friend class Batch;
  bool enabled(Level level) const noexcept { return level >= threshold_; }
  void writeFormatted(Level level, std::string_view format, std::span<const text::Arg> args);
  // Assembles the line with `fill` and writes it; a failure loses it (see write()).
  template <class Fill>
  void emit(Fill&& fill);
  // Writes the assembled line_ alone; a failure loses it.
  void writeLine();
  // Writes the lines a Batch holds as one block (see Batch).
  void writeBlock();
  void lose(const text::Error& err);

  int fd_;
  std::string path_;
  int noticeFd_;
  Level threshold_ = Level::Debug;  // every level passes until a caller raises it
  bool lost_ = false;
  // Reused between lines, so that a long run of lines allocates only while lines grow.
  std::string message_;
  std::string line_;
  bool batching_ = false;
  std::string block_;  // whole lines held by a Batch
};

// While a Batch lives, its logger holds whole lines back and writes them in blocks of at most
// PIPE_BUF (4096) bytes: a pipe takes such a block in one atomic write, so a reader never sees
// a piece of a line mixed with another process's output, and a long run of lines costs one
// write(2) per block instead of one per line. A longer line is written alone, as ever. When a
// block cannot be written, its lines not yet out are written one by one, so that each lost
// line gives its one notice. What the Batch holds is written when it ends; nothing else may
// write to the logger's descriptor meanwhile.
class Batch {
 public:
  explicit Batch(Logger& log);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

 private:
  Logger& log_;
};

}  // namespace jsonlog
