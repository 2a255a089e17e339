// The frame every handler works in, and the one way out of a failed command.
#pragma once

#include <new>
#include <utility>

#include "cmd/commands.h"
#include "storage/db.h"
#include "text/error.h"

namespace cmd {

using text::Error;

// Writes `err` as the fatal line at error level and ends the process with status 1 at once.
// Deliberately no clean-up: an open database stays open (SQLite discards what was not
// committed; its -wal and -shm stay until the next open), and every line is already out.
[[noreturn]] void fail(jsonlog::Logger& log, const Error& err);

// Opens the database at ctx.dbPath, runs `body` on it and closes it. A failed step, of the
// open or of `body` (whose Error reads "<step>: <cause>"), ends the process through fail(),
// with the database still open. Commands that only revoke open an existing file only: made
// afresh, a mistyped path would take the revocation and report it done.
template <class Body>
void withDatabase(const Context& ctx, sql::IfMissing ifMissing, Body&& body) {
  auto db = storage::openDatabase(ctx.dbPath, ifMissing);
  if (!db) fail(ctx.log, Error::wrap("Could not open database", db.error()));
  Error err;
  try {
    err = std::forward<Body>(body)(*db);
  } catch (const std::bad_alloc&) {
    // What no step bounded for itself (a huge row, say) still ends with a line.
    err = Error("out of memory");
  }
  if (err) fail(ctx.log, err);
  (void)db->close();
}

}  // namespace cmd
