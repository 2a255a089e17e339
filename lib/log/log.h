// The JSON line logger. One line per call: {"level":"<name>","message":"<text>"} and a line
// feed, assembled in memory and written with one write(2) (continued after short writes and
// EINTR). Each line is out before the call returns: the logger reuses the memory it assembles
// lines in, but holds no output back, so other output to the same descriptor stays in order.
// A failed write loses that line and writes one notice to standard error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "text/format.h"

namespace jsonlog {

enum class Level : std::int8_t { Trace = -1, Debug = 0, Info = 1, Warn = 2, Error = 3 };

std::string_view levelName(Level level) noexcept;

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

  void setThreshold(Level level) noexcept { threshold_ = level; }
  bool enabled(Level level) const noexcept { return level >= threshold_; }

  void write(Level level, std::string_view message) const;

  template <class... A>
  void writef(Level level, std::string_view format, const A&... args) const {
    if (enabled(level)) write(level, text::format(format, args...));
  }

 private:
  int fd_;
  std::string path_;
  int noticeFd_;
  Level threshold_ = Level::Trace;
  mutable std::string line_;  // reused between lines; nothing of a line is kept after it
};

// The process logger on standard output, threshold trace. Installing it also restores the
// default action of SIGPIPE, so a write to a closed pipe ends the process even when the
// parent ignored the signal.
void installProcessLogger();
Logger& processLogger() noexcept;

template <class... A>
void debugf(std::string_view f, const A&... a) {
  processLogger().writef(Level::Debug, f, a...);
}
template <class... A>
void infof(std::string_view f, const A&... a) {
  processLogger().writef(Level::Info, f, a...);
}
template <class... A>
void warnf(std::string_view f, const A&... a) {
  processLogger().writef(Level::Warn, f, a...);
}
template <class... A>
void errorf(std::string_view f, const A&... a) {
  processLogger().writef(Level::Error, f, a...);
}

}  // namespace jsonlog
