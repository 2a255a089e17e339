#include "os/os.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "text/ascii.h"

namespace os {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in `buf`.
  return text::ascii::lowerFirst(strerror_r(err, buf, sizeof buf));
}

Error systemError(std::string_view op, std::string_view path, int err) {
  std::string message;
  message.append(op).append(" ").append(path).append(": ").append(errnoText(err));
  return Error(std::move(message));
}

namespace {

FileStatus::Kind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileStatus::Kind::regular;
  if (S_ISDIR(mode)) return FileStatus::Kind::directory;
  if (S_ISLNK(mode)) return FileStatus::Kind::link;
  return FileStatus::Kind::other;
}

class RealFileSystem final : public FileSystem {
 public:
  std::expected<FileStatus, int> status(const std::string& path, bool followLinks) const override {
    struct stat st;
    if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
      return std::unexpected(errno);
    return FileStatus{st.st_dev, st.st_ino, kindOf(st.st_mode), st.st_mtim, st.st_ctim};
  }
  std::expected<long, int> fileSystemType(const std::string& path) const override {
    struct statfs fs;
    if (::statfs(path.c_str(), &fs) != 0) return std::unexpected(errno);
    return static_cast<long>(fs.f_type);
  }
  timespec coarseNow() const override {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
  }
};

}  // namespace

const FileSystem& realFileSystem() {
  static const RealFileSystem real;
  return real;
}

namespace {

// Waits until `fd` is ready for `events`, after a non-blocking descriptor (one a parent set
// O_NONBLOCK on) answered EAGAIN: a slow reader or writer is no failure. Whatever poll
// reports, the caller's next call says whether the descriptor works; only a failing poll is
// an error, in errno.
bool awaitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    if (::poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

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

Error writeAll(int fd, std::string_view bytes, std::string_view path, std::size_t* written) {
  const std::size_t size = bytes.size();
  Error err;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (wouldBlock(errno) && awaitReady(fd, POLLOUT)) continue;
      err = systemError("write", path, errno);
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (written) *written = size - bytes.size();
  return err;
}

std::expected<std::string, Error> readFile(const std::string& path, std::size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(systemError("open", path, errno));
  // One byte past the bound tells a file of exactly maxBytes from a longer one.
  const std::size_t limit = maxBytes + 1;
  std::string content;
  try {
    struct stat st {};
    const bool sized = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    content.resize(std::min(limit, sized ? static_cast<std::size_t>(st.st_size) + 1 : 16384));
    std::size_t used = 0;
    for (;;) {
      if (used == content.size()) content.resize(std::min(limit, content.size() * 2));
      const ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(systemError("read", path, errno));
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
      if (used == limit)
        return std::unexpected(
            Error("read " + path + ": file is larger than " + std::to_string(maxBytes) + " bytes"));
    }
    content.resize(used);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error("read " + path + ": out of memory"));
  }
  return content;
}

std::expected<std::string, Error> readLine(int fd, std::string_view path, std::size_t maxBytes) {
  std::string line;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (wouldBlock(errno) && awaitReady(fd, POLLIN)) continue;
      return std::unexpected(systemError("read", path, errno));
    }
    if (n == 0) return std::unexpected(Error("EOF"));
    std::string_view got(buffer, static_cast<std::size_t>(n));
    const std::size_t nl = got.find('\n');
    if (nl != std::string_view::npos) got = got.substr(0, nl + 1);
    if (got.size() > maxBytes - line.size())
      return std::unexpected(Error("line is longer than " + std::to_string(maxBytes) + " bytes"));
    line.append(got);
    if (nl != std::string_view::npos) return line;
  }
}

Error randomBytes(std::span<std::byte> bytes) {
  // Older kernels give at most 32 MiB - 1 bytes a call, and a signal can cut a large request
  // short: the rest is asked for again.
  while (!bytes.empty()) {
    const ssize_t n = ::getrandom(bytes.data(), bytes.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("getrandom: " + errnoText(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

void forbidCoreDumps() {
  // Not dumpable, the kernel writes no core whatever the limits, and other processes of the
  // same user can no longer attach a debugger; the limit of 0 stops a core file as well.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const struct rlimit noCore = {0, 0};
  (void)::setrlimit(RLIMIT_CORE, &noCore);
}

void defaultBrokenPipeSignal() { ::signal(SIGPIPE, SIG_DFL); }

void ignoreFileSizeSignal() { ::signal(SIGXFSZ, SIG_IGN); }

}  // namespace os
