// A descriptor in memory that a run writes to or reads from, standing in for a standard
// stream.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace testing_support {

class Sink {
 public:
  Sink() : fd_(memfd_create("sink", 0)) {}
  // Holding `content`, to be read from its start.
  explicit Sink(std::string_view content) : Sink() {
    for (std::size_t at = 0; at < content.size();) {
      const ssize_t n = write(fd_, content.data() + at, content.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    lseek(fd_, 0, SEEK_SET);
  }
  ~Sink() { close(fd_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  int fd() const { return fd_; }
  // Everything written so far.
  std::string text() const {
    std::string out;
    char buf[65536];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd_, buf, sizeof buf, at)) > 0; at += n)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fd_;
};

}  // namespace testing_support
