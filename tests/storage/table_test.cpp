/*
 * Runs the functions that insert, read and delete invite tokens against SQLite files and compares
 * both the rows left behind and the exact error texts. The fixture opens the databases, on request
 * after running SQL through a raw connection, so that openDatabase can meet a table it did not
 * make. stored() reads the buckets column as plain text, while listed() goes through
 * getInviteTokens and its split names, so what was written and how it is read back are checked
 * apart. An Error counts as true when something failed, and its text is empty on success.
 */
#include "storage/table.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "tempdir.h"

namespace storage {
namespace {

using Names = std::vector<std::string>;

// keyA sorts before keyB, so a test that inserts keyB first can tell insert order from key order.
// Its lower-case letters let the test of deletion by key build one that differs only in case.
const std::string keyA = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
const std::string keyB = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";

class TokenTable : public ::testing::Test {
 protected:
  // Opens (and creates) the database file `name`, after running `setup` on it, if given,
  // through a connection of its own.
  Database open(const std::string& name = "tokens.db", const char* setup = nullptr,
                const std::string& options = "") {
    const std::string path = dir.file(name);
    if (setup) {
      sqlite3* raw = nullptr;
      EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(raw, setup, nullptr, nullptr, nullptr), SQLITE_OK)
          << sqlite3_errmsg(raw);
      sqlite3_close(raw);
    }
    // Text in `options` replaces openDatabase's defaults instead of adding to them, so a test that
    // passes only a timeout does not get foreign keys switched on.
    auto db = openDatabase(path + options);
    EXPECT_TRUE(db) << db.error().text();
    return db ? std::move(*db) : Database::open(":memory:").value();
  }

  // The stored rows as "key=buckets" texts, in the table's order.
  static Names stored(Database& db) {
    Names out;
    auto rows = db.query("SELECT key || '=' || buckets FROM tokens");
    if (!rows) return {"error: " + rows.error().text()};
    while (rows->next().value_or(false)) {
      std::string_view row[1];
      if (rows->scanViews(row)) return {"scan error"};
      out.emplace_back(row[0]);
    }
    return out;
  }

  // Inserts `key` with the buckets text `buckets`: names joined by ",".
  static void insert(Database& db, const std::string& key, std::string_view buckets) {
    const Error err = insertInviteToken(db, key, Buckets(buckets));
    EXPECT_FALSE(err) << key << ": " << err.text();
  }

  // The bucket names of a row as read, joined by `separator`.
  static std::string joined(const InviteTokenRow& row, char separator = ',') {
    std::string out;
    // A flag is needed because the first name can be empty: ",us" has the names "" and "us" and
    // must give ",us". Testing `out` for emptiness would drop that comma.
    bool first = true;
    for (const std::string_view name : row.bucketNames()) {
      if (!first) out += separator;
      out += name;
      first = false;
    }
    return out;
  }

  // Every token as "key=[name|name]", its bucket names as read.
  static Names listed(Database& db) {
    auto tokens = getInviteTokens(db);
    if (!tokens) return {"error: " + tokens.error().text()};
    // The "|" shows where the names were split: "a,b" gives [a|b], while a text left whole would
    // show as [a,b].
    Names out;
    for (const InviteTokenRow& t : *tokens)
      out.push_back(std::string(t.key()) + "=[" + joined(t, '|') + "]");
    return out;
  }

  testing_support::TempDir dir;
};

TEST_F(TokenTable, EmptyTable) {
  Database db = open();
  auto tokens = getInviteTokens(db);
  ASSERT_TRUE(tokens) << tokens.error().text();
  EXPECT_TRUE(tokens->begin() == tokens->end());
  EXPECT_FALSE(deleteAllInviteTokens(db));
}

TEST_F(TokenTable, RoundTripInInsertOrder) {
  Database db = open();
  // One Buckets serves any number of tokens.
  const Buckets ab("a,b");
  EXPECT_FALSE(insertInviteToken(db, keyB, ab));
  insert(db, keyA, "c");
  insert(db, "k-empty", "");
  insert(db, "k-leading", ",us");
  insert(db, "k-middle", "a,,b,");
  insert(db, "k-tab", "tab\there,\xc3\xa9t\xc3\xa9,quote\"d");
  EXPECT_FALSE(insertInviteToken(db, "k-ab", ab));
  EXPECT_EQ(stored(db),
            (Names{keyB + "=a,b", keyA + "=c", "k-empty=", "k-leading=,us", "k-middle=a,,b,",
                   "k-tab=tab\there,\xc3\xa9t\xc3\xa9,quote\"d", "k-ab=a,b"}));
  EXPECT_EQ(listed(db), (Names{keyB + "=[a|b]", keyA + "=[c]", "k-empty=[]", "k-leading=[|us]",
                               "k-middle=[a||b|]", "k-tab=[tab\there|\xc3\xa9t\xc3\xa9|quote\"d]",
                               "k-ab=[a|b]"}));
  // Each insert was its own committed transaction: another connection sees them all.
  db.close();
  Database again = open();
  EXPECT_EQ(stored(again).size(), 7u);
}

TEST_F(TokenTable, InsertFailures) {
  Database db = open();
  insert(db, keyA, "eu");
  EXPECT_EQ(insertInviteToken(db, keyA, Buckets("us")).text(),
            "Could not execute prepared statement: UNIQUE constraint failed: tokens.key");
  EXPECT_EQ(stored(db), Names{keyA + "=eu"});
  // The failed insert left the connection free.
  insert(db, keyB, "us");
  EXPECT_EQ(stored(db).size(), 2u);
}

// The record is checked before the database is touched: the key first, then the names.
TEST_F(TokenTable, InsertChecksTheKeyThenTheNames) {
  Database db = open();
  struct Case {
    std::string key;
    std::string buckets;
    std::string want;
  };
  const std::string prefix = "Could insert token into database. Invalid token: ";
  // The first case is wrong in both parts and gets the key's message, which shows the order. In
  // "x,a b,c d" the first bad name is the one reported. "eu, us" splits into "eu" and " us", whose
  // leading space is kept and refused. Only the space character counts: tabs pass in both the key
  // and the name.
  const Case cases[] = {
      {"", "a b", prefix + "Invite Token is empty"},
      {"a key", "a b", prefix + "Invite Token contains space"},
      {"k", "x,a b,c d", prefix + "Invite Bucket should not contain spaces (\"a b\")"},
      {"k", " lead", prefix + "Invite Bucket should not contain spaces (\" lead\")"},
      {"k", "eu, us", prefix + "Invite Bucket should not contain spaces (\" us\")"},
      {"k\t", "a\tb", ""},
      {"k-empty", "", ""},
      {"k-two", "eu,us", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(insertInviteToken(db, c.key, Buckets(c.buckets)).text(), c.want) << c.key;
  EXPECT_EQ(stored(db), (Names{"k\t=a\tb", "k-empty=", "k-two=eu,us"}));
}

TEST_F(TokenTable, TextsAreParameters) {
  Database db = open();
  // Tabs stand where SQL would usually have spaces, because a space would be refused before the
  // text reached the database.
  const std::string hostile = "x');DROP\tTABLE\ttokens;--";
  insert(db, hostile, "b'c,%,_");
  EXPECT_EQ(stored(db), Names{hostile + "=b'c,%,_"});
  // "%" is deleted as one of the names b'c, % and _, not as a pattern. -1 cannot be a count, so an
  // error is not mistaken for "nothing deleted".
  EXPECT_EQ(deleteInviteTokenByBucket(db, "%").value_or(-1), 1);
  insert(db, hostile, "b");
  EXPECT_EQ(deleteInviteTokenByKey(db, hostile).value_or(-1), 1);
  EXPECT_TRUE(stored(db).empty());
}

// Only whole names count, compared byte for byte.
TEST_F(TokenTable, DeleteByBucketMatchesWholeNames) {
  struct Case {
    Names rows;  // buckets texts, one row each
    std::string bucket;
    std::int64_t deleted;
    Names left;
  };
  // In the first case rows 1 and 3 have a name equal to "a", so 2 are deleted. A bucket with a
  // comma matches nothing, since the comma separates names. The empty name is found in an empty
  // text and beside a comma with nothing next to it: "", "a,," and ",a" make 3. The last name, at
  // 60000 bytes, is longer than the 50000 SQLite allows by default for a LIKE pattern, and must
  // still give 0 rather than an error.
  for (const Case& c : {
           Case{{"a", "ab", "b,a", "A", "c"}, "a", 2, {"ab", "A", "c"}},
           Case{{"team", "team-a", "x,team"}, "team", 2, {"team-a"}},
           Case{{"neutral", "eu", "us,eu,asia"}, "eu", 2, {"neutral"}},
           Case{{"a", "ab", ""}, "%", 0, {"a", "ab", ""}},
           Case{{"a", "ab", "%"}, "%", 1, {"a", "ab"}},
           Case{{"a", "b", ""}, "_", 0, {"a", "b", ""}},
           Case{{"a,b", "b,a", "a"}, "a,b", 0, {"a,b", "b,a", "a"}},
           Case{{"a", ",", "a,"}, ",", 0, {"a", ",", "a,"}},
           Case{{"", "a,,", ",a", "a", "a,b"}, "", 3, {"a", "a,b"}},
           Case{{"x,\x80", "\xc3\xa9", "\xc3", "\xc3\x80"},
                "\x80",
                1,
                {"\xc3\xa9", "\xc3", "\xc3\x80"}},
           Case{{"x,\x80", "\xc3\xa9", "\xc3", "\xc3\x80"},
                "\xc3",
                1,
                {"x,\x80", "\xc3\xa9", "\xc3\x80"}},
           Case{{"\xff", "a,\xff\xfe", "\xfe\xff"}, "\xff\xfe", 1, {"\xff", "\xfe\xff"}},
           Case{{"tab\tx", "tab"}, "tab\tx", 1, {"tab"}},
           Case{{"nobody"}, "somebody", 0, {"nobody"}},
           Case{{"x"}, std::string(60000, 'x'), 0, {"x"}},
       }) {
    Database db = open("t.db");
    // The cases share one file, and their keys start again at k0, so rows left by the case before
    // have to go first.
    ASSERT_FALSE(deleteAllInviteTokens(db));
    // Rows are written as hex blobs cast to text, which brings in bytes that are not valid UTF-8
    // unchanged: "a," becomes x'612c'.
    for (std::size_t i = 0; i < c.rows.size(); ++i)
      ASSERT_TRUE(
          db.exec("INSERT INTO tokens VALUES('k" + std::to_string(i) + "', " + "CAST(x'" + [&] {
            std::string hex;
            // unsigned char keeps the index in range for bytes above 127: \xc3 gives 12 and 3,
            // hence "c3".
            for (unsigned char ch : c.rows[i]) {
              hex += "0123456789abcdef"[ch >> 4];
              hex += "0123456789abcdef"[ch & 15];
            }
            return hex;
          }() + "' AS TEXT))"));
    auto deleted = deleteInviteTokenByBucket(db, c.bucket);
    ASSERT_TRUE(deleted) << deleted.error().text();
    EXPECT_EQ(*deleted, c.deleted) << c.bucket.substr(0, 20);
    Names left;
    auto tokens = getInviteTokens(db);
    ASSERT_TRUE(tokens);
    for (const InviteTokenRow& t : *tokens) left.push_back(joined(t));
    EXPECT_EQ(left, c.left) << c.bucket.substr(0, 20);
  }
}

TEST_F(TokenTable, DeleteByBucketIgnoresCaseSensitiveLikeSetting) {
  Database db = open("t.db", nullptr, "?_cslike=0");
  insert(db, keyA, "A");
  insert(db, keyB, "a");
  // With LIKE ignoring case, a match by pattern would take both "A" and "a"; the count must be 1.
  EXPECT_EQ(deleteInviteTokenByBucket(db, "a").value_or(-1), 1);
  EXPECT_EQ(stored(db), Names{keyA + "=A"});
}

TEST_F(TokenTable, DeleteByKey) {
  Database db = open();
  insert(db, keyA, "eu");
  insert(db, keyB, "eu");
  EXPECT_EQ(deleteInviteTokenByKey(db, "not stored").value_or(-1), 0);
  std::string upper = keyA;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  EXPECT_EQ(deleteInviteTokenByKey(db, upper).value_or(-1), 0);
  // A key with a space is simply not found here; the check that insertInviteToken makes on its key
  // does not apply to deletion.
  EXPECT_EQ(deleteInviteTokenByKey(db, keyA + " ").value_or(-1), 0);
  EXPECT_EQ(deleteInviteTokenByKey(db, keyA).value_or(-1), 1);
  EXPECT_EQ(deleteInviteTokenByKey(db, keyA).value_or(-1), 0);
  EXPECT_EQ(stored(db), Names{keyB + "=eu"});
}

TEST_F(TokenTable, DeleteAll) {
  Database db = open();
  insert(db, keyA, "eu");
  insert(db, keyB, "us");
  EXPECT_FALSE(deleteAllInviteTokens(db));
  EXPECT_TRUE(stored(db).empty());
  EXPECT_FALSE(deleteAllInviteTokens(db));
}

TEST_F(TokenTable, TableOfAnotherLayout) {
  {
    Database db = open("three.db",
                       "CREATE TABLE tokens(key TEXT, buckets TEXT, note TEXT);"
                       "INSERT INTO tokens VALUES('k', 'b', 'n')");
    EXPECT_EQ(listed(db), Names{"error: Could not read from database: sql: expected 3 "
                                "destination arguments in Scan, not 2"});
  }
  {
    // The number of columns is compared only when a row is scanned, so an empty table with the
    // same extra column reads without an error.
    Database db = open("three-empty.db", "CREATE TABLE tokens(key TEXT, buckets TEXT, note TEXT)");
    EXPECT_EQ(listed(db), Names{});
  }
  {
    Database db = open("nulls.db",
                       "CREATE TABLE tokens(key TEXT, buckets TEXT);"
                       "INSERT INTO tokens VALUES('k', 'b');"
                       "INSERT INTO tokens VALUES('k2', NULL)");
    // The first row is fine, but the result is the error alone: rows read before a failure are not
    // handed out.
    EXPECT_EQ(listed(db), Names{"error: Could not read from database: sql: Scan error on column "
                                "index 1, name \"buckets\": converting NULL to string is "
                                "unsupported"});
    ASSERT_TRUE(db.exec("DELETE FROM tokens; INSERT INTO tokens VALUES(NULL, 'b')"));
    EXPECT_EQ(getInviteTokens(db).error().text(),
              "Could not read from database: sql: Scan error on column index 0, name \"key\": "
              "converting NULL to string is unsupported");
    // Numbers read as their text.
    ASSERT_TRUE(db.exec("DELETE FROM tokens; INSERT INTO tokens VALUES(12, 3.5)"));
    EXPECT_EQ(listed(db), Names{"12=[3.5]"});
  }
  {
    Database db = open("columns.db", "CREATE TABLE tokens(key TEXT, other TEXT)");
    EXPECT_EQ(insertInviteToken(db, keyA, Buckets("eu")).text(),
              "Could not create prepared statement: table tokens has no column named buckets");
    EXPECT_EQ(deleteInviteTokenByBucket(db, "eu").error().text(),
              "Could not create prepared statement: no such column: buckets");
    EXPECT_EQ(deleteInviteTokenByKey(db, keyA).value_or(-1), 0);
  }
}

TEST_F(TokenTable, FailureWhileSteppingIsReported) {
  // A view standing in for the table, failing at its third row.
  Database db = open("view.db",
                     "CREATE TABLE source(i INTEGER);"
                     "INSERT INTO source VALUES(1),(2),(3),(4);"
                     "CREATE VIEW tokens AS SELECT 'k' || i AS key, "
                     "CASE WHEN i < 3 THEN 'b' ELSE abs(-9223372036854775807 - 1) END AS buckets "
                     "FROM source");
  // i = 3 asks for the absolute value of the smallest 64-bit integer, which has no positive
  // counterpart. The query starts without trouble, so the error comes out of the stepping, and the
  // two rows before it are discarded.
  EXPECT_EQ(listed(db), Names{"error: Could not read from database: integer overflow"});
}

TEST_F(TokenTable, QueryAndTransactionFailures) {
  Database db = open();
  {
    // Insert and delete begin transactions of their own, and SQLite does not nest them, so both
    // fail before they touch the table. Leaving the block ends this one and frees the connection
    // for the DROP.
    auto tx = db.begin();  // holds the connection's transaction
    ASSERT_TRUE(tx);
    EXPECT_EQ(insertInviteToken(db, keyA, Buckets("eu")).text(),
              "Could not begin database transaction: cannot start a transaction within a "
              "transaction");
    EXPECT_EQ(deleteInviteTokenByKey(db, keyA).error().text(),
              "Could not begin database transaction: cannot start a transaction within a "
              "transaction");
  }
  ASSERT_TRUE(db.exec("DROP TABLE tokens"));
  EXPECT_EQ(getInviteTokens(db).error().text(),
            "Could not create SELECT query: no such table: tokens");
  EXPECT_EQ(deleteAllInviteTokens(db).text(), "no such table: tokens");
}

// Tables made by another program may drop a write without an error.
TEST_F(TokenTable, AnInsertThatStoresNothingFails) {
  struct Case {
    std::string file, setup;
    Names left;
  };
  const std::string table = "CREATE TABLE tokens(key TEXT PRIMARY KEY NOT NULL, buckets TEXT);";
  // In trigger.db, RAISE(IGNORE) abandons the new row but keeps what the trigger wrote into
  // `seen`. In conflict.db the key is already stored and ON CONFLICT IGNORE skips the new row, so
  // "old" stays. Either way SQLite reports no error. conflict.db has `seen` only so that both
  // cases can run the same last query.
  for (const Case& c : {
           Case{"trigger.db",
                table + "CREATE TABLE seen(k TEXT); CREATE TRIGGER drop_it BEFORE INSERT ON "
                        "tokens BEGIN INSERT INTO seen VALUES(new.key); SELECT RAISE(IGNORE); END",
                {}},
           Case{"conflict.db",
                "CREATE TABLE tokens(key TEXT PRIMARY KEY ON CONFLICT IGNORE, buckets TEXT);"
                "CREATE TABLE seen(k TEXT); INSERT INTO tokens VALUES('" +
                    keyA + "', 'old')",
                {keyA + "=old"}},
       }) {
    Database db = open(c.file, c.setup.c_str());
    EXPECT_EQ(insertInviteToken(db, keyA, Buckets("eu")).text(),
              "The database stored no row for the invite token")
        << c.file;
    EXPECT_EQ(stored(db), c.left) << c.file;
    // Nothing of it was committed, not even the trigger's own write.
    auto seen = db.query("SELECT k FROM seen");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->next(), false) << c.file;
  }
}

TEST_F(TokenTable, FailedCommit) {
  // A check deferred to the commit, in a table of another layout.
  Database db = open("fk.db",
                     "CREATE TABLE bucket(name TEXT PRIMARY KEY);"
                     "CREATE TABLE tokens(key TEXT PRIMARY KEY NOT NULL, buckets TEXT NOT NULL "
                     "REFERENCES bucket(name) DEFERRABLE INITIALLY DEFERRED)");
  // The insert itself passes; "nowhere" is looked up in `bucket` only at the COMMIT, which then
  // fails.
  EXPECT_EQ(insertInviteToken(db, keyA, Buckets("nowhere")).text(),
            "Could not commit db statement: FOREIGN KEY constraint failed");
  // SQLite leaves a transaction open when its COMMIT fails this way, so it has to be rolled back;
  // otherwise the row would still be visible here and the next insert could not begin.
  EXPECT_TRUE(stored(db).empty());
  ASSERT_TRUE(db.exec("INSERT INTO bucket VALUES('eu')"));
  insert(db, keyA, "eu");
  EXPECT_EQ(stored(db), Names{keyA + "=eu"});
}

TEST_F(TokenTable, LockedByAnotherWriter) {
  {
    Database db = open();
    insert(db, keyA, "eu");
  }
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("tokens.db").c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    // The short timeout keeps the refusals from waiting for the default five seconds. The file is
    // still in write-ahead mode from the first block, which is why reading works beside the
    // writer.
    Database db = open("tokens.db", nullptr, "?_busy_timeout=100");
    EXPECT_EQ(listed(db).size(), 1u);  // readers do not wait for the writer
    // The transaction starts without a lock, so the refusal comes from the INSERT; with
    // _txlock=immediate below, it comes from the begin.
    EXPECT_EQ(insertInviteToken(db, keyB, Buckets("us")).text(),
              "Could not execute prepared statement: database is locked");
    EXPECT_EQ(deleteInviteTokenByBucket(db, "eu").error().text(),
              "Could not execute prepared statement: database is locked");
    EXPECT_EQ(deleteAllInviteTokens(db).text(), "database is locked");
  }
  {
    Database db = open("tokens.db", nullptr, "?_busy_timeout=100&_txlock=immediate");
    EXPECT_EQ(insertInviteToken(db, keyB, Buckets("us")).text(),
              "Could not begin database transaction: database is locked");
  }
  sqlite3_close_v2(writer);
}

TEST_F(TokenTable, RowsAcrossBlocks) {
  Database db = open();
  const std::string big(300 * 1024, 'b');  // larger than one block
  std::vector<std::pair<std::string, std::string>> want;
  for (int i = 0; i < 6000; ++i) {
    // Row 2500 is 307200 bytes and row 2501 is empty, so a large text is followed directly by one
    // of no length. The others are short, such as "bucket2,all" for i = 9.
    want.emplace_back(keyA + std::to_string(i), i == 2500 ? big
                                                : i == 2501
                                                    ? ""
                                                    : "bucket" + std::to_string(i % 7) + ",all");
    ASSERT_TRUE(db.exec("INSERT INTO tokens VALUES('" + want.back().first + "', '" +
                        want.back().second + "')"));
  }
  auto rows = getInviteTokens(db);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(std::distance(rows->begin(), rows->end()), 6000);
  std::size_t i = 0;
  for (const InviteTokenRow& row : *rows) {
    EXPECT_EQ(row.key(), want[i].first);
    EXPECT_EQ(joined(row), want[i].second);
    ++i;
  }
  // The rows survive a move of their holder.
  InviteTokenRows moved = std::move(*rows);
  // The large row and the last one are read again, so their texts have to stay readable through
  // the new holder.
  EXPECT_EQ(joined(*std::next(moved.begin(), 2500)), big);
  EXPECT_EQ(std::next(moved.begin(), 5999)->key(), keyA + "5999");
}

}  // namespace
}  // namespace storage
