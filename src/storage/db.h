// Opening the token database.
#pragma once

#include <expected>
#include <string_view>

#include "sql/sql.h"
#include "text/error.h"

namespace storage {

// The database handle: one SQLite connection, opened by openDatabase and kept until close()
// (or destruction). Movable, not copyable; the result of close() may be ignored.
using Database = sql::Database;

// Opens the database named by `dburi` (a path or "file:" URI, optionally followed by "?" and
// connection options; without a "?" the options "_foreign_keys=on&_journal=WAL" are added)
// and makes sure the `tokens` table exists, creating the file if it is missing.
// Fails with "Could not open database (dburi is empty)" or "Error creating tokens table: "
// and the cause (a bad option, the file that cannot be opened, a lock, ...).
std::expected<Database, text::Error> openDatabase(std::string_view dburi);

}  // namespace storage
