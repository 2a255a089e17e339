// The one seam to the operating system: errno descriptions and whole-buffer I/O on
// descriptors. This is the one place where an errno becomes words.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "text/error.h"

namespace os {

using text::Error;

// An open descriptor and the name that error texts give it ("write /dev/stdout: ...").
struct Stream {
  int fd;
  std::string name;
};

// The system's description of `err` with its first letter in lower case
// ("no such file or directory").
std::string errnoText(int err);

// "op path: description", as in "open p.yaml: no such file or directory".
Error systemError(std::string_view op, std::string_view path, int err);

// What a name reaches, as stat(2) tells it (or lstat(2), which reports a symbolic link itself).
struct FileStatus {
  enum class Kind { regular, directory, link, other };
  dev_t device = 0;
  ino_t inode = 0;
  Kind kind = Kind::other;
  timespec modified{};  // the data's last change: for a directory, a name made or removed
  timespec changed{};   // the inode's last change
};

// The calls that look at names, file systems and the clock, behind one interface so that a
// test can answer them itself; realFileSystem() asks the system. Failures give the errno.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // What `path` names; with `followLinks` false a symbolic link is reported as one.
  virtual std::expected<FileStatus, int> status(const std::string& path,
                                                bool followLinks) const = 0;
  // The type of the file system that holds `path` (statfs(2)'s f_type: EXT4_SUPER_MAGIC, ...).
  virtual std::expected<long, int> fileSystemType(const std::string& path) const = 0;
  // The coarse real-time clock: the one a file system stamps a change of a file with.
  virtual timespec coarseNow() const = 0;
};

// The system's own answers; stateless, the same object for every caller.
const FileSystem& realFileSystem();

// Writes all of `bytes` to `fd`, continuing after short writes and EINTR, and waiting for a
// non-blocking descriptor to take more (EAGAIN is no failure). On failure the error reads
// "write <path>: <description>". With `written`, the number of bytes that went out before a
// failure is stored there (all of them on success).
Error writeAll(int fd, std::string_view bytes, std::string_view path,
               std::size_t* written = nullptr);

// The whole content of the file at `path`, which may be a pipe or a device: at most
// `maxBytes` bytes are read, never more. Errors read "open <path>: ...", "read <path>: ..."
// or, past the bound, "read <path>: file is larger than <maxBytes> bytes"; running out of
// memory gives "read <path>: out of memory".
std::expected<std::string, Error> readFile(const std::string& path, std::size_t maxBytes);

// Reads from `fd` up to and including the first line feed, waiting on a non-blocking
// descriptor as writeAll does; whatever a read gives after that line feed is dropped. The line
// may take many reads, up to `maxBytes` with its line feed. Fails with "EOF" when the input
// ends before a line feed (whatever was read is lost), with "read <path>: <description>", or
// with "line is longer than <maxBytes> bytes".
std::expected<std::string, Error> readLine(int fd, std::string_view path, std::size_t maxBytes);

// ---- the process ----

// Fills all of `bytes` from the kernel's secure random source (getrandom), continuing after
// short reads and EINTR. Fails with "getrandom: <description>"; the bytes are then unusable.
Error randomBytes(std::span<std::byte> bytes);

// Makes the process not dumpable and its core-file limit 0, so that no core dump is written
// for it, to a file or to a handler. Best effort: a refusal of either is not reported.
void forbidCoreDumps();

// Gives SIGPIPE its default action (ending the process), even where the parent ignored it.
void defaultBrokenPipeSignal();

// Ignores SIGXFSZ: a write past the file-size limit fails with EFBIG instead.
void ignoreFileSizeSignal();

}  // namespace os
