// The token table: the stored record and the operations that read, store and delete its
// rows. Each operation takes the handle that openDatabase gave, returns its failure as a
// value and never logs. Each write is one transaction of its own, committed before the
// operation returns.
//
// A row holds the token's hash as its key and the token's bucket names joined by "," as its
// buckets text. The text goes in as given, checked by Buckets, and comes out as names through
// InviteTokenRow::bucketNames.
//
// Failures are of four kinds, each text naming the step that failed (the tests pin the
// bytes): a record that may not be stored, refused before the database is touched; a step
// that SQLite refused (begin, prepare, execute, commit, a query, a row read), with SQLite's
// own message as the cause and nothing committed; a table of another layout, whose rows are
// not two texts or which silently kept no row of an insert; and no memory left for the rows
// read.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.h"
#include "text/error.h"
#include "text/split.h"

namespace storage {

using text::Error;

// The buckets that tokens are stored with: the bucket names joined by ",", in their stored
// form, checked once for any number of tokens. Each piece between commas is a name as it
// stands ("" is one empty name). Views `text`, which must outlive it.
class Buckets {
 public:
  explicit Buckets(std::string_view text);

 private:
  friend Error insertInviteToken(Database& db, std::string_view key, const Buckets& buckets);
  std::string_view text_;
  Error invalid_;  // the first name that holds a space, if any
};

// One stored row as read: views into the InviteTokenRows that holds it; 16 bytes, so that a
// large table costs little beyond its own text.
class InviteTokenRow {
 public:
  InviteTokenRow(const char* at, std::size_t keySize, std::size_t bucketsSize) noexcept
      : at_(at),
        keySize_(static_cast<std::uint32_t>(keySize)),
        bucketsSize_(static_cast<std::uint32_t>(bucketsSize)) {}
  std::string_view key() const noexcept { return {at_, keySize_}; }
  // The bucket names in stored order, at least one: the buckets text cut at every ",", each
  // piece as it stands ("" is one empty name), read as they are iterated, without allocating.
  text::Pieces bucketNames() const noexcept { return {{at_ + keySize_, bucketsSize_}, ','}; }

 private:
  const char* at_;         // the key, then the buckets text
  std::uint32_t keySize_;  // SQLite's texts stay below 2 GiB
  std::uint32_t bucketsSize_;
};

// The whole table in hand, in the table's natural order. The texts lie one after another in
// large blocks that never move, so reading costs the table's own data, 16 bytes per row and
// no copying of the texts as the rows grow. Movable, not copyable.
class InviteTokenRows {
 public:
  InviteTokenRows() = default;
  InviteTokenRows(InviteTokenRows&&) noexcept = default;
  InviteTokenRows& operator=(InviteTokenRows&&) noexcept = default;
  InviteTokenRows(const InviteTokenRows&) = delete;
  InviteTokenRows& operator=(const InviteTokenRows&) = delete;

  auto begin() const noexcept { return rows_.begin(); }
  auto end() const noexcept { return rows_.end(); }

  // Copies both texts in; views handed out before stay valid.
  void append(std::string_view key, std::string_view buckets);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = 0;  // bytes taken in the last block, of capacity_
  std::size_t capacity_ = 0;
  std::vector<InviteTokenRow> rows_;
};

// Every row, read before the result is given, so a failure leaves no partial list.
std::expected<InviteTokenRows, Error> getInviteTokens(Database& db);

// Stores the token whose hash is `key` with `buckets`. The record is checked first, the key
// (not empty, no space) before the names; a stored key fails on the table's unique key, and a
// row the table did not keep fails with nothing committed.
Error insertInviteToken(Database& db, std::string_view key, const Buckets& buckets);

// Empties the table; the error is the connection's own, without a prefix.
Error deleteAllInviteTokens(Database& db);

// Deletes the rows whose bucket list holds `bucket` as one of its names, byte for byte (a
// name holding "," matches none), and gives their number.
std::expected<std::int64_t, Error> deleteInviteTokenByBucket(Database& db, std::string_view bucket);

// Deletes the row whose key is exactly `key` and gives the number deleted (0 or 1).
std::expected<std::int64_t, Error> deleteInviteTokenByKey(Database& db, std::string_view key);

}  // namespace storage
