#include "storage/table.h"

#include <cstring>
#include <new>
#include <utility>

#include "text/format.h"

namespace storage {
namespace {

constexpr std::string_view selectAll = "SELECT * FROM tokens";
constexpr std::string_view insertToken = "INSERT INTO tokens(key, buckets) VALUES(?, ?)";
// A name matches an element of the comma-separated list, compared as bytes (instr is
// binary): LIKE would also match parts of longer names, fold letter case and read "%"
// and "_" as wildcards, deleting tokens nobody asked to revoke.
constexpr std::string_view deleteByBucket =
    "DELETE FROM tokens WHERE instr(',' || buckets || ',', ',' || ?1 || ',') > 0 AND "
    "instr(?1, ',') = 0";
constexpr std::string_view deleteByKey = "DELETE from tokens WHERE key = ?";

// The steps of a write, each failure with the text of its step. A failure after the begin
// leaves the transaction to its owner, which rolls it back on return.
std::expected<sql::Transaction, Error> begin(Database& db) {
  auto tx = db.begin();
  if (!tx)
    return std::unexpected(text::errorf("Could not begin database transaction: %s", tx.error()));
  return tx;
}

// Prepares `sql` in `tx` and runs it with text parameters; gives the count of rows it
// changed, which SQLite gives without fail.
std::expected<std::int64_t, Error> execute(sql::Transaction& tx, std::string_view sql,
                                           std::initializer_list<std::string_view> args) {
  auto stmt = tx.prepare(sql);
  if (!stmt)
    return std::unexpected(text::errorf("Could not create prepared statement: %s", stmt.error()));
  auto result = stmt->exec(args);
  if (!result)
    return std::unexpected(
        text::errorf("Could not execute prepared statement: %s", result.error()));
  return result->rowsAffected;
}

Error commit(sql::Transaction& tx) {
  Error err = tx.commit();
  return err ? text::errorf("Could not commit db statement: %s", err) : Error();
}

// A delete in a transaction of its own; the number of rows it deleted.
std::expected<std::int64_t, Error> deleteWhere(Database& db, std::string_view sql,
                                               std::string_view arg) {
  auto tx = begin(db);
  if (!tx) return std::unexpected(tx.error());
  const auto deleted = execute(*tx, sql, {arg});
  if (!deleted) return deleted;
  if (Error err = commit(*tx)) return std::unexpected(std::move(err));
  return deleted;
}

constexpr std::size_t blockSize = 256 * 1024;

}  // namespace

Buckets::Buckets(std::string_view text) : text_(text) {
  for (const std::string_view name : text::Pieces(text, ','))
    if (name.find(' ') != std::string_view::npos) {
      invalid_ = text::errorf("Invite Bucket should not contain spaces (%q)", name);
      return;
    }
}

void InviteTokenRows::append(std::string_view key, std::string_view buckets) {
  const std::size_t need = key.size() + buckets.size();
  if (blocks_.empty() || capacity_ - used_ < need) {
    // A row larger than a block gets a block of its own.
    capacity_ = need > blockSize ? need : blockSize;
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(capacity_));
    used_ = 0;
  }
  char* const at = blocks_.back().get() + used_;
  if (!key.empty()) std::memcpy(at, key.data(), key.size());
  if (!buckets.empty()) std::memcpy(at + key.size(), buckets.data(), buckets.size());
  used_ += need;
  rows_.emplace_back(at, key.size(), buckets.size());
}

std::expected<InviteTokenRows, Error> getInviteTokens(Database& db) {
  auto rows = db.query(selectAll);
  if (!rows)
    return std::unexpected(text::errorf("Could not create SELECT query: %s", rows.error()));
  InviteTokenRows tokens;
  for (;;) {
    auto more = rows->next();
    // A failure while stepping would otherwise pass for the end of a complete list.
    if (!more)
      return std::unexpected(text::errorf("Could not read from database: %s", more.error()));
    if (!*more) return tokens;
    std::string_view columns[2];
    if (Error err = rows->scanViews(columns); err)
      return std::unexpected(text::errorf("Could not read from database: %s", err));
    try {
      tokens.append(columns[0], columns[1]);
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error("Could not read from database: out of memory"));
    }
  }
}

Error insertInviteToken(Database& db, std::string_view key, const Buckets& buckets) {
  Error invalid;
  if (key.empty())
    invalid = Error("Invite Token is empty");
  else if (key.find(' ') != std::string_view::npos)
    invalid = Error("Invite Token contains space");
  else
    invalid = buckets.invalid_;
  // "Could insert", without "not": the bytes are relied on by scripts; do not correct them.
  if (invalid) return text::errorf("Could insert token into database. Invalid token: %s", invalid);
  auto tx = begin(db);
  if (!tx) return tx.error();
  const auto stored = execute(*tx, insertToken, {key, buckets.text_});
  if (!stored) return stored.error();
  // A table made elsewhere can drop a row without an error (a trigger raising IGNORE, an ON
  // CONFLICT IGNORE key). Whatever else such a statement did is rolled back with it.
  if (*stored != 1) return Error("The database stored no row for the invite token");
  return commit(*tx);
}

// In a transaction of its own, though one statement is atomic by itself: only a commit is
// asked before it whether the file moved, so a store renamed or replaced under the run is
// never emptied.
Error deleteAllInviteTokens(Database& db) {
  auto tx = db.begin();
  if (!tx) return tx.error();
  auto stmt = tx->prepare("DELETE FROM tokens");
  if (!stmt) return stmt.error();
  if (auto result = stmt->exec({}); !result) return result.error();
  return tx->commit();
}

std::expected<std::int64_t, Error> deleteInviteTokenByBucket(Database& db,
                                                             std::string_view bucket) {
  return deleteWhere(db, deleteByBucket, bucket);
}

std::expected<std::int64_t, Error> deleteInviteTokenByKey(Database& db, std::string_view key) {
  return deleteWhere(db, deleteByKey, key);
}

}  // namespace storage
