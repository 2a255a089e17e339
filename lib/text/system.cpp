/*
 * Wraps the POSIX file calls so that their failures come back as Error values reading "op path:
 * reason". Reads and writes loop, since one call may move fewer bytes than asked, and a call
 * interrupted by a signal (EINTR) is repeated. Only readFile opens and closes a descriptor itself;
 * the others use the caller's and leave it open.
 */
#include "text/system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace text {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in `buf`.
  std::string description = strerror_r(err, buf, sizeof buf);
  // The text follows a colon in the message, so "Permission denied" becomes "permission denied".
  if (!description.empty() && description[0] >= 'A' && description[0] <= 'Z')
    description[0] = static_cast<char>(description[0] - 'A' + 'a');
  return description;
}

Error systemError(std::string_view op, std::string_view path, int err) {
  std::string message;
  message.append(op).append(" ").append(path).append(": ").append(errnoText(err));
  return Error(std::move(message));
}

Error writeAll(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// Owns a descriptor and closes it on every way out of the scope; copying is barred because two
// owners would close it twice.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::string, Error> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(systemError("open", path, errno));
  std::string content;
  std::size_t used = 0;
  content.resize(16384);
  for (;;) {
    // Grown when full (16384, then 32768 bytes), so read() is never asked for zero bytes: its 0
    // would pass for the end of the file.
    if (used == content.size()) content.resize(content.size() * 2);
    const ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("read", path, errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  content.resize(used);
  return content;
}

std::expected<std::string, Error> readLine(int fd, std::string_view path, std::size_t bufferSize) {
  std::string line;
  std::string buffer(bufferSize, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("read", path, errno));
    }
    // The end of input before a newline is an error even when `line` already holds bytes.
    if (n == 0) return std::unexpected(Error("EOF"));
    const std::string_view got(buffer.data(), static_cast<std::size_t>(n));
    if (const std::size_t nl = got.find('\n'); nl != std::string_view::npos) {
      // Bytes read past the newline go away with the buffer; a bufferSize of 1 takes none.
      line.append(got.substr(0, nl + 1));
      return line;
    }
    line.append(got);
  }
}

}  // namespace text
