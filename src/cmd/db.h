// The token table: reading, storing and deleting invite-token rows. Each operation takes the
// handle that storage::OpenDatabase gave, returns its failure as a value and never logs.
// Each write is one transaction of its own, committed before the operation returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "cmd/utils.h"
#include "storage/db.h"

namespace cmd {

using Db = storage::Database;

// Every row, in the table's natural order, each `buckets` text cut at "," (an empty text
// gives one empty name). Fails with "Could not create SELECT query: %s" or "Could not read
// from database: %s" (a row that is not two texts, or a failure while stepping through the
// rows); a failure drops the rows read so far.
std::expected<std::vector<InviteToken>, Error> getInviteTokens(Db& db);

// The same rows held compactly: each row's two texts one after the other in large blocks,
// about 8 bytes beyond the table's own data per row and no copying as the rows grow. A list
// of InviteToken records costs some 200 bytes per row; read this way instead where the
// whole table must be in hand at once (listing it). Iteration gives the rows in order.
class InviteTokenRows {
 public:
  struct Row {
    std::string_view Key;
    std::string_view buckets;  // the names joined by "," as stored; cut at "," for the list
  };

  class Iterator {
   public:
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    Row operator*() const;
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& other) const = default;

   private:
    friend class InviteTokenRows;
    Iterator(const InviteTokenRows* rows, std::size_t block, std::size_t offset)
        : rows_(rows), block_(block), offset_(offset) {}
    const InviteTokenRows* rows_ = nullptr;
    std::size_t block_ = 0;
    std::size_t offset_ = 0;
  };

  Iterator begin() const { return Iterator(this, 0, 0); }
  Iterator end() const { return Iterator(this, blocks_.size(), 0); }
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }

  void append(std::string_view key, std::string_view buckets);

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t used = 0;
    std::size_t capacity = 0;
  };
  std::vector<Block> blocks_;
  std::size_t count_ = 0;
};

// Reads the table like getInviteTokens, with the same errors, into the compact form.
std::expected<InviteTokenRows, Error> readInviteTokens(Db& db);

// Checks `token` (failing with "Could insert token into database. Invalid token: %s",
// without touching the database) and stores it with its names joined by ",". Other failures
// read "Could not begin database transaction: %s", "Could not create prepared statement:
// %s", "Could not execute prepared statement: %s" (a stored key: "UNIQUE constraint failed:
// tokens.key") and "Could not commit db statement: %s".
Error insertInviteToken(Db& db, const InviteToken& token);

// Empties the table; the error is the connection's own, without a prefix.
Error deleteAllInviteTokens(Db& db);

// Deletes the rows whose bucket list holds `bucket` as one of its names, byte for byte (a
// name holding "," matches none), and gives their number. Errors as for insertInviteToken
// (without the record check); SQLite's count of changed rows itself cannot fail.
std::expected<std::int64_t, Error> deleteInviteTokenByBucket(Db& db, std::string_view bucket);

// Deletes the row whose key is exactly `key` and gives the number deleted (0 or 1). Errors
// as for deleteInviteTokenByBucket.
std::expected<std::int64_t, Error> deleteInviteTokenByKey(Db& db, std::string_view key);

}  // namespace cmd
