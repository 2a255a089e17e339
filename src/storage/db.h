// Opening the token database.
#pragma once

#include <expected>
#include <string_view>

#include "sql/sql.h"
#include "text/error.h"

namespace storage {

// The database handle: one SQLite connection, opened by openDatabase and kept until close()
// (or destruction). Movable, not copyable; the result of close() may be ignored.
using Database = sql::Connection;

// Opens the database named by `dburi` (a path or "file:" URI, optionally followed by "?" and
// connection options; without any "?" the options _foreign_keys=on and _journal=WAL apply)
// and makes sure the `tokens` table exists, creating the file when it is missing. A dburi
// that names no file (a "file:" URI whose path is empty) would give a temporary database
// that vanishes at exit, so it is refused like an empty dburi. Fails with one of two texts
// of its own (an empty dburi, a dburi that names no file), or with "Error creating tokens
// table: " and the cause: whatever made the connection or the table fail (a bad option, a
// file that cannot be opened, a lock, ...).
std::expected<Database, text::Error> openDatabase(std::string_view dburi);

// The same for an existing store only: a missing file is refused, naming it, and nothing is
// made on disk (a "file:" URI asking for mode=rwc is refused too). In-memory databases open
// as ever.
std::expected<Database, text::Error> openExistingDatabase(std::string_view dburi);

}  // namespace storage
