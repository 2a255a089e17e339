// Inside the sql layer: whether the files of an open connection still have their names.
//
// SQLite writes through descriptors, so it goes on writing to a file that was renamed,
// removed or replaced by a rename, and in WAL mode it commits into a log that it names after
// the main file: a later open under the old name applies that log to whatever file has the
// name then, and a log whose name was removed is read by nobody.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

#include "os/os.h"

struct sqlite3;

namespace sql {

class FileWatch {
 public:
  // Which names no longer reach the files the connection has open.
  enum Gone : unsigned {
    none = 0,
    file = 1,   // the main file, or a directory above it
    log = 2,    // "-wal"
    index = 4,  // "-shm": another process may already keep another index of the same log
  };

  FileWatch() = default;  // watches nothing

  // Watches the main file of `db` and the "-wal" and "-shm" beside it, as they are named now:
  // a rename, removal or replacement of any of them (a symbolic link in a name's place
  // included), or a rename of a directory above them. A database without a file (in memory)
  // is not watched. `fs` must outlive the watch.
  static FileWatch start(sqlite3* db, const os::FileSystem& fs = os::realFileSystem());
  // The same for the main file at the full path `path`, through `fs` alone.
  static FileWatch start(std::string path, const os::FileSystem& fs);

  // Takes a "-wal" or "-shm" that was not there at start() and is now: SQLite makes them at
  // the first read. Does something once; only the first statement after the open needs it.
  void takeLateNames();

  // The names gone since start(), as a set of Gone bits; once gone, a name stays gone. On a
  // file system known to change a directory's times at every rename and removal in it, one
  // status of the directory while nothing in it changed, one for each name when it did;
  // elsewhere every name at every check.
  unsigned check();

  // The path of the first of `gone` (main file, log, index), for error texts.
  std::string pathOf(unsigned gone) const;

 private:
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool known = false;
  };
  Identity identityOf(const std::string& path) const;
  void compareNames();

  const os::FileSystem* fs_ = nullptr;  // null: nothing watched
  std::string path_;                    // the main file's full path, as SQLite names it
  std::string dir_;                     // its directory
  Identity dirId_;
  Identity file_;
  Identity log_;
  Identity index_;
  bool lateNamesTaken_ = false;
  // Whether the directory's times may stand in for its names (see check), its times when its
  // names were last compared, and whether any later change of a name in it must give other
  // times.
  bool timesKept_ = false;
  timespec dirChanged_{};
  timespec dirModified_{};
  bool dirSettled_ = false;
  unsigned gone_ = none;
};

}  // namespace sql
