// Watching the names of a connection's files.
#include "sql/files.h"

#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

namespace sql {
namespace {

// A name of the directory leaves the file it named: renamed away, removed, or replaced by
// a rename onto it. Creating a name is no event: none of the three can be made while it
// exists, and SQLite makes the log and the index after the watch starts.
constexpr std::uint32_t nameEvents = IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE;
// A directory on the way to the file is renamed or removed, or its file system goes.
constexpr std::uint32_t selfEvents = IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED;

bool sameFile(const struct stat& st, dev_t dev, ino_t ino) {
  return st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

FileWatch::FileWatch(FileWatch&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      path_(std::move(other.path_)),
      dir_(std::move(other.dir_)),
      inotify_(std::exchange(other.inotify_, -1)),
      dirWatch_(other.dirWatch_),
      gone_(other.gone_),
      log_(other.log_),
      index_(other.index_) {}

FileWatch& FileWatch::operator=(FileWatch&& other) noexcept {
  if (this != &other) {
    if (inotify_ >= 0) close(inotify_);
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
    dir_ = std::move(other.dir_);
    inotify_ = std::exchange(other.inotify_, -1);
    dirWatch_ = other.dirWatch_;
    gone_ = other.gone_;
    log_ = other.log_;
    index_ = other.index_;
  }
  return *this;
}

FileWatch::~FileWatch() {
  if (inotify_ >= 0) close(inotify_);
}

FileWatch FileWatch::start(sqlite3* db, Via via) {
  FileWatch watch;
  const char* name = sqlite3_db_filename(db, "main");
  // In memory, or a temporary file that only this connection can reach.
  if (!name || name[0] != '/') return watch;
  watch.db_ = db;
  watch.path_ = name;
  // SQLite names its file by its full path with every symbolic link resolved, so the
  // directories above it are real ones.
  const std::size_t slash = watch.path_.rfind('/');
  watch.dir_ = watch.path_.substr(0, slash + 1);
  watch.inotify_ = via == Via::inotify ? inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1;
  if (watch.inotify_ >= 0) {
    watch.dirWatch_ =
        inotify_add_watch(watch.inotify_, watch.dir_.c_str(), nameEvents | selfEvents | IN_ONLYDIR);
    bool watched = watch.dirWatch_ >= 0;
    // Each directory above: "/" itself cannot be renamed.
    for (std::size_t end = slash; watched && end > 0;) {
      end = watch.path_.rfind('/', end - 1);
      if (end == 0) break;
      const std::string above = watch.path_.substr(0, end);
      watched = inotify_add_watch(watch.inotify_, above.c_str(), selfEvents | IN_ONLYDIR) >= 0;
    }
    if (!watched) {
      // Out of watches (a limit of the user's), or a file system without them: stat(2).
      close(watch.inotify_);
      watch.inotify_ = -1;
    }
  }
  // The comparison by stat(2) keeps what the names reach now; SQLite keeps the main file's.
  // Both are exact only once the names have held still since the open, a moment ago.
  if (watch.inotify_ < 0) watch.pollNames();
  return watch;
}

unsigned FileWatch::check() {
  if (!db_) return none;
  if (inotify_ < 0) {
    pollNames();
    return gone_;
  }
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = read(inotify_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EAGAIN: nothing happened since the last check
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        // Events were lost: from here on the names are compared by stat(2).
        close(inotify_);
        inotify_ = -1;
        pollNames();
        return gone_;
      }
      if (event->mask & selfEvents) {
        gone_ |= file;
        continue;
      }
      if (event->wd != dirWatch_ || !(event->mask & nameEvents) || event->len == 0) continue;
      const std::string_view entry(event->name, strnlen(event->name, event->len));
      const std::string_view base = std::string_view(path_).substr(dir_.size());
      if (!entry.starts_with(base)) continue;
      const std::string_view suffix = entry.substr(base.size());
      if (suffix.empty())
        gone_ |= file;
      else if (suffix == "-wal")
        gone_ |= log;
      else if (suffix == "-shm")
        gone_ |= index;
    }
  }
  return gone_;
}

void FileWatch::pollNames() {
  int moved = 0;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved)
    gone_ |= file;
  // SQLite makes its log and index at the first read after the open: a name seen for the
  // first time is taken as it is.
  const auto compare = [this](Identity& id, const char* suffix, Gone bit) {
    struct stat st;
    const bool there = stat((path_ + suffix).c_str(), &st) == 0;
    if (!id.known) {
      if (there) id = {st.st_dev, st.st_ino, true};
    } else if (!there || !sameFile(st, id.dev, id.ino)) {
      gone_ |= bit;
    }
  };
  compare(log_, "-wal", log);
  compare(index_, "-shm", index);
}

std::string FileWatch::pathOf(unsigned gone) const {
  if (gone & file) return path_;
  if (gone & log) return path_ + "-wal";
  return path_ + "-shm";
}

}  // namespace sql
