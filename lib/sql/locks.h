// Inside the sql layer: whether the log and index a connection is about to use serve its file.
//
// In WAL mode SQLite names the log and its index after the main file's name, and every
// connection keeps a shared lock on the main file and one on the index while it is open. Once
// a file in use is moved, replaced or reached through another name, a process that opens the
// name would join a log and index that serve another file, or use a log of its own beside the
// one that the file's other users write: either loses commits or breaks the file. The locks
// that other processes hold tell it before SQLite reads anything.
#pragma once

#include <cstdint>

#include "text/error.h"

struct sqlite3;

namespace sql {

// What the locks of other processes say about the files that `db` would use.
enum class LogSharing {
  sound,         // the log and index serve this file, or cannot be told (see below)
  foreignIndex,  // others hold the index, and none of them holds this main file
  foreignLog,    // others hold this file (in WAL mode), and none of them holds the index
};

// One look at the locks, for a connection that has opened its file but has read nothing yet
// (SQLite opens the index and takes its locks at the first read). Takes and drops no lock of
// SQLite's. Tells nothing (sound) for a database without a file of its own, another VFS than
// SQLite's unix one, an immutable file, a main file whose name no longer reaches the file that
// SQLite has open, an index it cannot open, or when this process itself already holds the
// file through another connection (SQLite then shares that connection's index). It opens and
// closes a descriptor of the index, which drops whatever POSIX locks this process holds on it:
// a process that keeps another connection to the same file while other processes use it too
// may see the lock the kernel reports be theirs, and its connection lose its locks on the
// index. One connection per file and process keeps clear of that.
LogSharing probeLogSharing(sqlite3* db);

// Refuses the open when the log or index serve another file: the probe is repeated while it
// says so, with short pauses, for at most `waitMs` (and never more than a tenth of a second),
// since a process that is opening or closing the file holds one lock and not yet, or no
// longer, the other. The error names the main file.
text::Error refuseForeignLog(sqlite3* db, std::int64_t waitMs);

}  // namespace sql
