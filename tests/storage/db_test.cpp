/*
 * Opens databases with openDatabase under many spellings of the path and checks the result from
 * two sides: read() asks the returned connection for one value as text, while schemaOnDisk() asks
 * the file through a plain SQLite connection of its own. Each test works in its own temporary
 * directory, whose listing shows which files an open or a close has left. Where a test expects the
 * database file alone, the handle is closed before the listing, because write-ahead logging keeps
 * side files until then.
 */
#include "storage/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tempdir.h"

namespace storage {
namespace {

// SQLite keeps the column part of a CREATE TABLE statement as it was written, so the line breaks
// and tabs here are part of the comparison.
const std::string storedSchema =
    "CREATE TABLE tokens (\n"
    "\t\t\t\t\t  key TEXT PRIMARY KEY NOT NULL,\n"
    "\t\t\t\t\t  buckets TEXT NOT NULL)";

// The first column of the first row of `sql`, as text.
std::string read(Database& db, const std::string& sql) {
  // A failure comes back as text instead of ending the test, so a mismatch shows its cause: a bad
  // statement gives "error: ..." and an empty result "no row".
  auto rows = db.query(sql);
  if (!rows) return "error: " + rows.error().text();
  auto more = rows->next();
  if (!more) return "error: " + more.error().text();
  if (!*more) return "no row";
  std::string_view value[1];
  if (text::Error err = rows->scanViews(value); err) return "error: " + err.text();
  return std::string(value[0]);
}

// What a separate connection finds in the file: the stored definition of `tokens`, or "".
std::string schemaOnDisk(const std::string& path) {
  sqlite3* db = nullptr;
  std::string out;
  // Opened read only so that the check cannot create the file it looks for: a missing file fails
  // here and gives "".
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE name = 'tokens'", -1, &stmt,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    // This call frees the text from sqlite3_column_text, so it has been copied into `out` before.
    // After a failed prepare the statement is null, which SQLite accepts.
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OpenDatabase, PlainPathGetsForeignKeysAndWriteAheadLog) {
  testing_support::TempDir dir;
  const std::string path = dir.file("tokens.db");
  auto db = openDatabase(path);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(read(*db, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(read(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(read(*db, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(read(*db, "PRAGMA synchronous"), "1");
  EXPECT_EQ(read(*db, "SELECT sql FROM sqlite_master WHERE name = 'tokens'"), storedSchema);
  EXPECT_EQ(read(*db, "SELECT count(*) FROM sqlite_master"), "2");  // the table and its key index
  // The two side files exist as long as a connection in write-ahead mode is open. listing() puts a
  // space after each name, hence the one at the end.
  EXPECT_EQ(dir.listing(), "tokens.db tokens.db-shm tokens.db-wal ");
  ASSERT_TRUE(db->exec("INSERT INTO tokens VALUES('k', 'b')"));
  EXPECT_FALSE(db->close());
  EXPECT_EQ(dir.listing(), "tokens.db ");
  EXPECT_EQ(schemaOnDisk(path), storedSchema);
}

TEST(OpenDatabase, ExistingTableIsLeftAlone) {
  testing_support::TempDir dir;
  const std::string path = dir.file("tokens.db");
  {
    auto db = openDatabase(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("INSERT INTO tokens VALUES('k', 'a,b')"));
  }
  {
    auto db = openDatabase(path);
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(read(*db, "SELECT key || '=' || buckets FROM tokens"), "k=a,b");
  }
  const std::string other = dir.file("other.db");
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE tokens(a, b, c); INSERT INTO tokens VALUES(1, 2, 3)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  auto db = openDatabase(other);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(read(*db, "SELECT sql FROM sqlite_master WHERE name = 'tokens'"),
            "CREATE TABLE tokens(a, b, c)");
  EXPECT_EQ(read(*db, "SELECT a + b + c FROM tokens"), "6");
}

// Once the path carries options after a "?", the defaults of the plain path are left out: only the
// timeout is set, while foreign keys and the journal keep SQLite's own settings.
TEST(OpenDatabase, OwnOptionsAreUsedUnchanged) {
  testing_support::TempDir dir;
  const std::string path = dir.file("t.db");
  {
    auto db = openDatabase(path + "?_busy_timeout=100");
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(read(*db, "PRAGMA busy_timeout"), "100");
    EXPECT_EQ(read(*db, "PRAGMA foreign_keys"), "0");
    EXPECT_EQ(read(*db, "PRAGMA journal_mode"), "delete");
  }
  {
    auto db = openDatabase(path);  // switches the file to write-ahead logging
    ASSERT_TRUE(db);
  }
  auto db = openDatabase(path + "?_busy_timeout=100");
  ASSERT_TRUE(db);
  // Write-ahead mode is stored in the file, so it holds for this connection too, although its
  // options do not ask for it.
  EXPECT_EQ(read(*db, "PRAGMA journal_mode"), "wal");
  // The short name wins, even empty.
  auto fk = openDatabase(path + "?_fk=&_foreign_keys=1");
  ASSERT_TRUE(fk);
  EXPECT_EQ(read(*fk, "PRAGMA foreign_keys"), "0");
  auto tx = fk->begin();
  ASSERT_TRUE(tx);
  EXPECT_FALSE(tx->commit());
  // A transaction begun with _txlock=immediate holds the write lock from its start.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock or fails at once, since `other` has no busy timeout. The
  // ROLLBACK gives the lock back; after a failed BEGIN it has nothing to end and its error is
  // ignored.
  const auto otherCanWrite = [other] {
    const bool ok = sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    return ok;
  };
  {
    // A deferred transaction takes no lock before its first statement, so the other connection can
    // still write.
    auto deferred = fk->begin();
    ASSERT_TRUE(deferred);
    EXPECT_TRUE(otherCanWrite());
  }
  auto immediate = openDatabase(path + "?_txlock=immediate");
  ASSERT_TRUE(immediate);
  {
    auto held = immediate->begin();
    ASSERT_TRUE(held);
    EXPECT_FALSE(otherCanWrite());
  }
  // `held` went out of scope without a commit, and that alone has to release the lock.
  EXPECT_TRUE(otherCanWrite());
  sqlite3_close(other);
}

TEST(OpenDatabase, QuestionMarkCases) {
  testing_support::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("a?b").c_str(), 0700), 0);
  {
    // Cut at the "?": the file is dir/a, and nothing is appended.
    auto db = openDatabase(dir.file("a?b/tokens.db"));
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(read(*db, "PRAGMA journal_mode"), "delete");
  }
  EXPECT_EQ(dir.listing(), "a a?b ");
  EXPECT_EQ(schemaOnDisk(dir.file("a")), storedSchema);

  // A leading "?" is part of the name.
  char* const cwd = getcwd(nullptr, 0);
  // An absolute path cannot start with "?", so the test opens a relative name from inside the
  // directory.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  {
    auto db = openDatabase("?tokens.db");
    EXPECT_TRUE(db) << db.error().text();
  }
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);
  EXPECT_EQ(schemaOnDisk(dir.file("?tokens.db")), storedSchema);
}

TEST(OpenDatabase, FileUri) {
  testing_support::TempDir dir;
  auto db = openDatabase("file:" + dir.file("uri.db"));
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(read(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(read(*db, "PRAGMA foreign_keys"), "1");
  db->close();
  EXPECT_EQ(dir.listing(), "uri.db ");
  EXPECT_EQ(schemaOnDisk(dir.file("uri.db")), storedSchema);
}

// Running inside the empty directory makes a stray file visible: had ":memory:" been taken as a
// file name, the last listing would show it.
TEST(OpenDatabase, Memory) {
  testing_support::TempDir dir;
  char* const cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  {
    auto db = openDatabase(":memory:");
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(read(*db, "SELECT sql FROM sqlite_master WHERE name = 'tokens'"), storedSchema);
    EXPECT_EQ(read(*db, "PRAGMA journal_mode"), "memory");
    ASSERT_TRUE(db->exec("INSERT INTO tokens VALUES('k', 'b')"));
    auto fresh = openDatabase(":memory:");
    ASSERT_TRUE(fresh);
    // The first database is still open with one row; 0 rows here show that a second open of
    // ":memory:" gets a database of its own.
    EXPECT_EQ(read(*fresh, "SELECT count(*) FROM tokens"), "0");
  }
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);
  EXPECT_EQ(dir.listing(), "");
}

// openDatabase's own two refusals, and its prefix over each kind of failure of the connection
// or of the table, whose texts are the connection layer's own.
TEST(OpenDatabase, Failures) {
  testing_support::TempDir dir;
  const std::string text = "key,buckets\nabc,def\n";
  dir.write("tokens.txt", text);
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("other.db").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE other(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  // Keeps an exclusive lock on locked.db until it is closed after the loop, so the locked case
  // meets it for its whole timeout of 100 ms.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("locked.db").c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "CREATE TABLE t(x); BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
            SQLITE_OK);

  struct Case {
    std::string dburi;
    decltype(&openDatabase) open;
    std::string error;
  };
  const auto create = openDatabase;
  const Case cases[] = {
      {"", create, "Could not open database (dburi is empty)"},
      {"file:?_fk=1", create, "Could not open database (dburi \"file:?_fk=1\" names no file)"},
      {dir.file("t.db") + "?_journal=wrong", create,
       "Error creating tokens table: Invalid _journal: wrong, expecting value of 'DELETE "
       "TRUNCATE PERSIST MEMORY WAL OFF'"},
      {dir.file("a.db") + "?_auth", create,
       "Error creating tokens table: Missing '_auth_user' while user authentication was "
       "requested with '_auth'"},
      {dir.file("missing/tokens.db"), create,
       "Error creating tokens table: unable to open database file: no such file or directory"},
      {dir.file("tokens.txt"), create, "Error creating tokens table: file is not a database"},
      {dir.file("locked.db") + "?_busy_timeout=100", create,
       "Error creating tokens table: database is locked"},
      {dir.file("new.db"), openExistingDatabase,
       "Error creating tokens table: database file \"" + dir.file("new.db") + "\" does not exist"},
      // The table itself, in a file that may be read only.
      {"file:" + dir.file("other.db") + "?mode=ro", create,
       "Error creating tokens table: attempt to write a readonly database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dburi);
    auto db = c.open(c.dburi);
    EXPECT_EQ(db ? std::string("(opened)") : db.error().text(), c.error);
  }
  sqlite3_close(holder);
  // Only the _auth check comes after the open, which made the file; the table was not made.
  EXPECT_EQ(dir.listing(), "a.db locked.db other.db tokens.txt ");
  // schemaOnDisk also gives "" for a missing file; the listing above is what proves that a.db is
  // there.
  EXPECT_EQ(schemaOnDisk(dir.file("a.db")), "");
  EXPECT_EQ(schemaOnDisk(dir.file("other.db")), "");
  EXPECT_EQ(contentOf(dir.file("tokens.txt")), text);
}

TEST(OpenDatabase, HandleMovesAndClosesOnce) {
  testing_support::TempDir dir;
  auto db = openDatabase(dir.file("t.db"));
  ASSERT_TRUE(db);
  // The emptied handle in `db` is destroyed at the end of the test as well and must not close the
  // connection again.
  Database moved = std::move(*db);
  ASSERT_TRUE(moved.exec("INSERT INTO tokens VALUES('k', '')"));
  EXPECT_FALSE(moved.close());
  EXPECT_FALSE(moved.close());
  EXPECT_EQ(dir.listing(), "t.db ");
}

}  // namespace
}  // namespace storage
