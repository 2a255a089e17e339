#include "storage/db.h"

#include "text/format.h"

namespace storage {
namespace {

// Kept with exactly this line breaking and indentation in the schema table of every file
// made so far; a change would show in each new file's stored definition.
constexpr std::string_view schema =
    "CREATE TABLE IF NOT EXISTS tokens (\n"
    "\t\t\t\t\t  key TEXT PRIMARY KEY NOT NULL,\n"
    "\t\t\t\t\t  buckets TEXT NOT NULL)";

// The options of a dburi that gives none.
constexpr sql::DefaultOption defaultOptions[] = {{"_foreign_keys", "on"}, {"_journal", "WAL"}};

std::expected<Database, text::Error> open(std::string_view dburi, sql::IfMissing ifMissing) {
  if (dburi.empty())
    return std::unexpected(text::Error("Could not open database (dburi is empty)"));
  // Tokens stored there would be reported stored and be gone at exit.
  if (sql::namesNoFile(dburi))
    return std::unexpected(text::errorf("Could not open database (dburi %q names no file)", dburi));
  // The options, the open and the table are one step: a failure of any reads as the table's.
  const auto config = sql::parseConnectionString(dburi, defaultOptions);
  if (!config)
    return std::unexpected(text::errorf("Error creating tokens table: %w", config.error()));
  auto db = Database::open(*config, ifMissing);
  if (!db) return std::unexpected(text::errorf("Error creating tokens table: %w", db.error()));
  if (auto created = db->exec(schema); !created)
    return std::unexpected(text::errorf("Error creating tokens table: %w", created.error()));
  return db;
}

}  // namespace

std::expected<Database, text::Error> openDatabase(std::string_view dburi) {
  return open(dburi, sql::IfMissing::create);
}

std::expected<Database, text::Error> openExistingDatabase(std::string_view dburi) {
  return open(dburi, sql::IfMissing::fail);
}

}  // namespace storage
