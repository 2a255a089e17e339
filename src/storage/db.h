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
// connection options; without a "?" the options "_foreign_keys=on&_journal=WAL" are added)
// and makes sure the `tokens` table exists. A missing file is created, or with
// IfMissing::fail refused, leaving nothing on disk. A "file:" URI without a file name would
// give a temporary database that vanishes at exit, so it is refused like an empty dburi.
// Fails with one of two texts of its own (an empty dburi, a dburi that names no file), or
// with "Error creating tokens table: " and the cause: whatever made the connection or the
// table fail (a bad option, a missing file, a file that cannot be opened, a lock, ...).
std::expected<Database, text::Error> openDatabase(
    std::string_view dburi, sql::IfMissing ifMissing = sql::IfMissing::create);

}  // namespace storage
