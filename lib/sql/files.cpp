// Watching the names of a connection's files.
#include "sql/files.h"

#include <linux/magic.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>

namespace sql {
namespace {

using Kind = os::FileStatus::Kind;

bool operator==(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool sameTimes(const os::FileStatus& a, const os::FileStatus& b) {
  return a.modified == b.modified && a.changed == b.changed;
}

// The file systems that change a directory's times at every rename, removal and creation of a
// name in it, whatever the file. Elsewhere they prove nothing: exFAT through FUSE leaves them
// as they were for a rename or an unlink of an open file, and a FAT root keeps none at all.
bool keepsDirectoryTimes(long type) {
  constexpr std::array<long, 4> kept = {EXT4_SUPER_MAGIC,  // ext2, ext3 and ext4 alike
                                        XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC, TMPFS_MAGIC};
  return std::find(kept.begin(), kept.end(), type) != kept.end();
}

// Whether every change of a name in the directory from `now` on must give it other times
// than `st` holds. A file system stamps a change with the coarse clock, cut to its
// granularity: a later change in the same granule would leave the times as they are. Times
// without nanoseconds come from a file system that keeps seconds only, or two of them.
bool settled(const os::FileStatus& st, const timespec& now) {
  if (st.modified.tv_nsec == 0 && st.changed.tv_nsec == 0)
    return st.modified.tv_sec + 2 < now.tv_sec && st.changed.tv_sec + 2 < now.tv_sec;
  return before(st.modified, now) && before(st.changed, now);
}

}  // namespace

FileWatch FileWatch::start(sqlite3* db, const os::FileSystem& fs) {
  const char* name = sqlite3_db_filename(db, "main");
  // In memory, or a temporary file that only this connection can reach.
  if (!name || name[0] != '/') return {};
  FileWatch watch = start(std::string(name), fs);
  // The name is taken to reach the file SQLite has open; SQLite itself says whether it did
  // when the open was done.
  int moved = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved)
    watch.gone_ |= file;
  return watch;
}

FileWatch FileWatch::start(std::string path, const os::FileSystem& fs) {
  FileWatch watch;
  watch.fs_ = &fs;
  watch.path_ = std::move(path);
  // SQLite names its file by its full path with every symbolic link resolved, so the
  // directory is a real one, and a rename of any directory above it makes its path reach
  // another directory, or none.
  const std::size_t slash = watch.path_.rfind('/');
  watch.dir_ = slash == 0 ? "/" : watch.path_.substr(0, slash);
  const auto type = fs.fileSystemType(watch.dir_);
  watch.timesKept_ = type && keepsDirectoryTimes(*type);
  // The names are taken between two looks at the directory with the same times, so that no
  // change among them passes for the state the times stand for.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const timespec now = fs.coarseNow();
    const auto dir = fs.status(watch.dir_, false);
    if (!dir || dir->kind != Kind::directory) return watch;  // checks find the file gone
    watch.file_ = watch.identityOf(watch.path_);
    watch.log_ = watch.identityOf(watch.path_ + "-wal");
    watch.index_ = watch.identityOf(watch.path_ + "-shm");
    watch.dirId_ = {dir->device, dir->inode, true};
    watch.dirModified_ = dir->modified;
    watch.dirChanged_ = dir->changed;
    watch.dirSettled_ = settled(*dir, now);
    const auto again = fs.status(watch.dir_, false);
    if (again && sameTimes(*dir, *again)) break;
    watch.dirSettled_ = false;
  }
  return watch;
}

FileWatch::Identity FileWatch::identityOf(const std::string& path) const {
  const auto st = fs_->status(path, false);
  if (!st || st->kind != Kind::regular) return {};
  return {st->device, st->inode, true};
}

void FileWatch::takeLateNames() {
  if (!fs_ || lateNamesTaken_) return;
  lateNamesTaken_ = true;
  if (!log_.known) log_ = identityOf(path_ + "-wal");
  if (!index_.known) index_ = identityOf(path_ + "-shm");
}

unsigned FileWatch::check() {
  if (!fs_) return none;
  const timespec now = fs_->coarseNow();
  const auto dir = fs_->status(dir_, false);
  if (!dirId_.known || !dir || dir->kind != Kind::directory || dir->device != dirId_.dev ||
      dir->inode != dirId_.ino) {
    gone_ |= file;
    return gone_;
  }
  // Renaming, removing or making a name in the directory changes its times.
  if (timesKept_ && dirSettled_ && dir->modified == dirModified_ && dir->changed == dirChanged_ &&
      gone_ == none)
    return none;
  compareNames();
  dirModified_ = dir->modified;
  dirChanged_ = dir->changed;
  dirSettled_ = settled(*dir, now);
  return gone_;
}

void FileWatch::compareNames() {
  const auto same = [](const Identity& a, const Identity& b) {
    return a.known && b.known && a.dev == b.dev && a.ino == b.ino;
  };
  // What the name reaches counts, not what a link there leads to: a new process would name
  // its log after the link's target.
  if (!same(file_, identityOf(path_))) gone_ |= file;
  const auto compare = [&](Identity& id, const char* suffix, Gone bit) {
    const std::string name = path_ + suffix;
    if (id.known) {
      if (!same(id, identityOf(name))) gone_ |= bit;
      return;
    }
    // Not there at the open (a file in another journal mode) and made since: by SQLite,
    // which makes them at the first read in WAL mode, or by another process switching the
    // file into it.
    const auto st = fs_->status(name, false);
    if (!st) return;
    if (st->kind == Kind::regular)
      id = {st->device, st->inode, true};
    else
      gone_ |= bit;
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
