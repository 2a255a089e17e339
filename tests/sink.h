// A descriptor in memory that a run writes to, standing in for a standard stream.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace testing_support {

class Sink {
 public:
  Sink() : fd_(memfd_create("sink", 0)) {}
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
