// Telling from other processes' locks whether a log and index serve the file being opened.
#include "sql/locks.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "text/format.h"

namespace sql {
namespace {

// The unix VFS's lock bytes: a connection's shared lock on the main file is a read lock on the
// 510 bytes that begin two past the pending byte, and every connection that has the index open
// keeps a read lock on its byte 128 (the first to open it takes a write lock there while it
// clears the index).
constexpr off_t pendingByte = 0x40000000;
constexpr off_t sharedFirst = pendingByte + 2;
constexpr off_t sharedSize = 510;
constexpr off_t indexOpenByte = 128;

// The head of the unix VFS's file object: the methods, the VFS, the lock record, then the
// descriptor.
struct UnixFileHead {
  const sqlite3_io_methods* methods;
  sqlite3_vfs* vfs;
  void* inode;
  int fd;
};

// SQLite's own descriptor of the main file, or -1. Ours would not do: closing any descriptor
// of a file drops every POSIX lock this process holds on it, those of other connections of
// the process included. The descriptor is read from where the unix VFS keeps it, a layout that
// has not changed in many releases, and taken only when its VFS pointer is the connection's
// and it is a descriptor of the file the name reaches: another layout gives no answer rather
// than a wrong one. Any descriptor of that file answers for its locks, which are the file's.
int mainDescriptor(sqlite3* db, sqlite3_vfs* vfs, const char* path) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods)
    return -1;
  UnixFileHead head;
  std::memcpy(&head, file, sizeof head);
  if (head.vfs != vfs || head.fd < 0) return -1;
  struct stat opened, named;
  if (fstat(head.fd, &opened) != 0 || stat(path, &named) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
    return -1;
  return head.fd;
}

// The first lock on [start, start + length) of `fd` that conflicts with a write lock, as
// `command` reports it: F_GETLK sees only other processes' locks, F_OFD_GETLK this process's
// POSIX locks too. Neither takes or drops a lock.
std::optional<struct flock> lockOn(int fd, int command, off_t start, off_t length) {
  struct flock query {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  query.l_start = start;
  query.l_len = length;
  query.l_pid = 0;
  if (fcntl(fd, command, &query) != 0) return std::nullopt;
  return query;
}

// Whether the main file's header says WAL mode (read and write versions 2). Another process
// holds the file of a rollback journal only while it reads or writes, and without an index.
bool inWalMode(int fd) {
  unsigned char versions[2] = {};
  return pread(fd, versions, sizeof versions, 18) == 2 && versions[0] == 2 && versions[1] == 2;
}

}  // namespace

LogSharing probeLogSharing(sqlite3* db) {
  const char* path = sqlite3_db_filename(db, "main");
  // In memory, or a temporary file that only this connection can reach.
  if (!path || path[0] != '/') return LogSharing::sound;
  // An immutable file is read without locks, log or index.
  if (sqlite3_uri_boolean(path, "immutable", 0)) return LogSharing::sound;
  sqlite3_vfs* vfs = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK || !vfs ||
      !vfs->zName || std::strcmp(vfs->zName, "unix") != 0)
    return LogSharing::sound;
  const int fd = mainDescriptor(db, vfs, path);
  if (fd < 0) return LogSharing::sound;

  bool fileHeld = false;
  bool fileWritten = false;
  const auto any = lockOn(fd, F_OFD_GETLK, sharedFirst, sharedSize);
  if (!any) return LogSharing::sound;
  if (any->l_type != F_UNLCK) {
    // A connection of this process holds the file: SQLite gives this one the same index, and
    // a descriptor of ours on the index would drop that connection's locks when closed.
    if (any->l_pid == getpid()) return LogSharing::sound;
    const auto others = lockOn(fd, F_GETLK, sharedFirst, sharedSize);
    if (!others) return LogSharing::sound;
    if (others->l_type == F_UNLCK) return LogSharing::sound;
    fileHeld = true;
    // An exclusive holder: a file kept in exclusive locking mode (its index is in its own
    // memory), a rollback journal's commit, or the last connection checkpointing as it closes.
    // SQLite waits for it as ever.
    fileWritten = others->l_type == F_WRLCK;
  }

  // Nothing of this process holds the file, so nothing of it holds the index either (a
  // connection takes the file's lock before the index's and gives it up after): a descriptor of
  // ours on the index may be closed without dropping a lock anyone relies on. F_OFD_GETLK
  // reports one lock, though: where another process's comes first, one of this process may be
  // hidden behind it (see the header).
  bool indexHeld = false;
  const std::string index = std::string(path) + "-shm";
  const int indexFd = open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (indexFd >= 0) {
    const auto held = lockOn(indexFd, F_GETLK, indexOpenByte, 1);
    close(indexFd);
    if (!held) return LogSharing::sound;
    indexHeld = held->l_type != F_UNLCK;
  } else if (errno != ENOENT) {
    return LogSharing::sound;
  }

  if (indexHeld && !fileHeld) return LogSharing::foreignIndex;
  if (fileHeld && !fileWritten && !indexHeld && inWalMode(fd)) return LogSharing::foreignLog;
  return LogSharing::sound;
}

text::Error refuseForeignLog(sqlite3* db, std::int64_t waitMs) {
  LogSharing sharing = probeLogSharing(db);
  if (sharing == LogSharing::sound) return {};
  // A process that opens the file takes its lock on the main file first and on the index a
  // few calls later, and gives them up in the other order as it closes; one seen in between
  // looks like a foreign one. A foreign log stays as long as the processes that use it.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(std::clamp<std::int64_t>(waitMs, 0, 100));
  std::chrono::milliseconds pause(1);
  while (sharing != LogSharing::sound && Clock::now() < deadline) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
    sharing = probeLogSharing(db);
  }
  const std::string path = sqlite3_db_filename(db, "main");
  switch (sharing) {
    case LogSharing::sound:
      return {};
    case LogSharing::foreignIndex:
      return text::errorf(
          "database file %q was moved or replaced while other processes use its log", path);
    case LogSharing::foreignLog:
      return text::errorf(
          "database file %q is in use under another name, with a log this process would not see",
          path);
  }
  return {};
}

}  // namespace sql
