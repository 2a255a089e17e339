// The frame every handler works in.
#pragma once

#include <expected>
#include <new>
#include <string_view>
#include <utility>

#include "cmd/commands.h"
#include "storage/db.h"
#include "text/error.h"

namespace cmd {

using text::Error;

// How a command opens its database: storage::openDatabase, or storage::openExistingDatabase
// for the commands that only revoke (made afresh, a mistyped path would take the revocation
// and report it done).
using Opener = std::expected<storage::Database, Error> (*)(std::string_view dburi);

// Opens the database at ctx.dbPath with `open`, runs `body` on it and closes it. Returns the
// failed step, of the open or of `body` (whose Error reads "<step>: <cause>"), for execute to
// write as the fatal line; the database then stays open in ctx.leftOpen.
template <class Body>
Error withDatabase(Context& ctx, Opener open, Body&& body) {
  auto db = open(ctx.dbPath);
  if (!db) return Error::wrap("Could not open database", db.error());
  Error err;
  try {
    err = std::forward<Body>(body)(*db);
  } catch (const std::bad_alloc&) {
    // What no step bounded for itself (a huge row, say) still ends with a line.
    err = Error("out of memory");
  }
  // The one place where a database is deliberately not closed: after a failed step, or when
  // a name of its files went since the end of the open, whether the run wrote or only read,
  // the handle goes to ctx.leftOpen, which a failed command's result keeps open until the
  // process ends (see main). Settled first in either case, so that a log whose names went is
  // emptied into the file it belongs to; a connection that settled so leaves the log and the
  // index alone whenever it does close (see Connection::settle). Otherwise nothing more is
  // written to a file whose step just failed (a full disk, say): no checkpoint runs, SQLite's
  // -wal and -shm stay beside the file, and the next open recovers what was committed and
  // discards the rest, as after a killed run.
  if (db->settle() == sql::Ending::keepOpen || err) {
    ctx.leftOpen = std::move(*db);
    return err;
  }
  (void)db->close();
  return {};
}

}  // namespace cmd
