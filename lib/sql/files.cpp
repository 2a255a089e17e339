// Watching the names of a connection's files.
#include "sql/files.h"

#include <sqlite3.h>
#include <sys/stat.h>

namespace sql {
namespace {

bool sameFile(const struct stat& st, dev_t dev, ino_t ino) {
  return st.st_dev == dev && st.st_ino == ino;
}

bool operator==(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Whether every change of a name in the directory from `now` on must give it other times
// than `st` holds. A file system stamps a change with the coarse clock, cut to its
// granularity: a later change in the same granule would leave the times as they are. Times
// without nanoseconds come from a file system that keeps seconds only, or two of them.
bool settled(const struct stat& st, const timespec& now) {
  if (st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0)
    return st.st_mtim.tv_sec + 2 < now.tv_sec && st.st_ctim.tv_sec + 2 < now.tv_sec;
  return before(st.st_mtim, now) && before(st.st_ctim, now);
}

}  // namespace

FileWatch FileWatch::start(sqlite3* db) {
  FileWatch watch;
  const char* name = sqlite3_db_filename(db, "main");
  // In memory, or a temporary file that only this connection can reach.
  if (!name || name[0] != '/') return watch;
  watch.db_ = db;
  watch.path_ = name;
  // SQLite names its file by its full path with every symbolic link resolved, so the
  // directory is a real one, and a rename of any directory above it makes its path reach
  // another directory, or none.
  const std::size_t slash = watch.path_.rfind('/');
  watch.dir_ = slash == 0 ? "/" : watch.path_.substr(0, slash);
  struct stat st;
  if (stat(watch.dir_.c_str(), &st) == 0) watch.dirId_ = {st.st_dev, st.st_ino, true};
  // The names are compared at the first check, which also takes what the log and the
  // index are: SQLite makes them at the first read after the open.
  return watch;
}

unsigned FileWatch::check() {
  if (!db_) return none;
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  struct stat st;
  if (!dirId_.known || stat(dir_.c_str(), &st) != 0 || !sameFile(st, dirId_.dev, dirId_.ino)) {
    gone_ |= file;
    return gone_;
  }
  // Renaming, removing or making a name in the directory changes its times.
  if (dirSettled_ && st.st_mtim == dirModified_ && st.st_ctim == dirChanged_ && gone_ == none)
    return none;
  compareNames();
  dirModified_ = st.st_mtim;
  dirChanged_ = st.st_ctim;
  dirSettled_ = settled(st, now);
  return gone_;
}

void FileWatch::compareNames() {
  int moved = 0;
  // SQLite compares the name with the file it has open.
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved)
    gone_ |= file;
  // A log or index seen for the first time is the one SQLite made.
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
