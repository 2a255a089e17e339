#include "cmd/db.h"

#include <cstring>
#include <string>
#include <utility>

#include "text/format.h"

namespace cmd {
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

// One statement with one text parameter, in a transaction of its own; gives the count of
// rows it changed.
std::expected<std::int64_t, Error> deleteWhere(Db& db, std::string_view sql, std::string_view arg) {
  auto tx = db.begin();
  if (!tx)
    return std::unexpected(text::errorf("Could not begin database transaction: %s", tx.error()));
  auto stmt = tx->prepare(sql);
  if (!stmt)
    return std::unexpected(text::errorf("Could not create prepared statement: %s", stmt.error()));
  auto result = stmt->exec({arg});
  if (!result)
    return std::unexpected(
        text::errorf("Could not execute prepared statement: %s", result.error()));
  // SQLite's count of changed rows cannot fail to be read, so "Could not get amount of
  // affected rows" has no cause here.
  const std::int64_t affected = result->rowsAffected;
  if (Error err = tx->commit(); err)
    return std::unexpected(text::errorf("Could not commit db statement: %s", err));
  return affected;
}

// Hands each row's key and buckets text to `onRow`, in the table's natural order.
template <class OnRow>
Error forEachToken(Db& db, OnRow&& onRow) {
  auto rows = db.query(selectAll);
  if (!rows) return text::errorf("Could not create SELECT query: %s", rows.error());
  for (;;) {
    auto more = rows->next();
    // A failure while stepping would otherwise pass for the end of a complete list.
    if (!more) return text::errorf("Could not read from database: %s", more.error());
    if (!*more) return {};
    std::string_view columns[2];
    if (Error err = rows->scanViews(columns); err)
      return text::errorf("Could not read from database: %s", err);
    onRow(columns[0], columns[1]);
  }
}

constexpr std::size_t blockSize = 256 * 1024;
constexpr std::size_t lengthSize = 2 * sizeof(std::uint32_t);

}  // namespace

std::expected<std::vector<InviteToken>, Error> getInviteTokens(Db& db) {
  std::vector<InviteToken> tokens;
  Error err = forEachToken(db, [&](std::string_view key, std::string_view buckets) {
    InviteToken& token = tokens.emplace_back();
    token.Key.assign(key);
    splitBuckets(buckets, token.Buckets);
  });
  if (err) return std::unexpected(std::move(err));
  return tokens;
}

// A row is the key's length and the buckets' length (32 bits each), then both texts.
void InviteTokenRows::append(std::string_view key, std::string_view buckets) {
  const std::size_t need = lengthSize + key.size() + buckets.size();
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < need) {
    const std::size_t capacity = need > blockSize ? need : blockSize;
    blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(capacity), 0, capacity});
  }
  Block& block = blocks_.back();
  char* out = block.data.get() + block.used;
  const std::uint32_t lengths[2] = {static_cast<std::uint32_t>(key.size()),
                                    static_cast<std::uint32_t>(buckets.size())};
  std::memcpy(out, lengths, lengthSize);
  if (!key.empty()) std::memcpy(out + lengthSize, key.data(), key.size());
  if (!buckets.empty()) std::memcpy(out + lengthSize + key.size(), buckets.data(), buckets.size());
  block.used += need;
  ++count_;
}

InviteTokenRows::Row InviteTokenRows::Iterator::operator*() const {
  const char* at = rows_->blocks_[block_].data.get() + offset_;
  std::uint32_t lengths[2];
  std::memcpy(lengths, at, lengthSize);
  return Row{std::string_view(at + lengthSize, lengths[0]),
             std::string_view(at + lengthSize + lengths[0], lengths[1])};
}

InviteTokenRows::Iterator& InviteTokenRows::Iterator::operator++() {
  const Row row = **this;
  offset_ += lengthSize + row.Key.size() + row.buckets.size();
  if (offset_ == rows_->blocks_[block_].used) {
    ++block_;
    offset_ = 0;
  }
  return *this;
}

std::expected<InviteTokenRows, Error> readInviteTokens(Db& db) {
  InviteTokenRows rows;
  Error err = forEachToken(
      db, [&](std::string_view key, std::string_view buckets) { rows.append(key, buckets); });
  if (err) return std::unexpected(std::move(err));
  return rows;
}

Error insertInviteToken(Db& db, const InviteToken& token) {
  if (Error err = token.Validate(); err)
    return text::errorf("Could insert token into database. Invalid token: %s", err);
  std::size_t size = token.Buckets.size();
  for (const std::string& name : token.Buckets) size += name.size();
  std::string buckets;
  buckets.reserve(size);
  for (std::size_t i = 0; i < token.Buckets.size(); ++i) {
    if (i > 0) buckets += ',';
    buckets += token.Buckets[i];
  }
  auto tx = db.begin();
  if (!tx) return text::errorf("Could not begin database transaction: %s", tx.error());
  auto stmt = tx->prepare(insertToken);
  if (!stmt) return text::errorf("Could not create prepared statement: %s", stmt.error());
  if (auto result = stmt->exec({token.Key, buckets}); !result)
    return text::errorf("Could not execute prepared statement: %s", result.error());
  if (Error err = tx->commit(); err) return text::errorf("Could not commit db statement: %s", err);
  return {};
}

Error deleteAllInviteTokens(Db& db) {
  auto result = db.exec("DELETE FROM tokens");
  return result ? Error() : result.error();
}

std::expected<std::int64_t, Error> deleteInviteTokenByBucket(Db& db, std::string_view bucket) {
  return deleteWhere(db, deleteByBucket, bucket);
}

std::expected<std::int64_t, Error> deleteInviteTokenByKey(Db& db, std::string_view key) {
  return deleteWhere(db, deleteByKey, key);
}

}  // namespace cmd
