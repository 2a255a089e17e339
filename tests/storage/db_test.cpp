#include "storage/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "sql/tempdir.h"

namespace storage {
namespace {

const std::string storedSchema =
    "CREATE TABLE tokens (\n"
    "\t\t\t\t\t  key TEXT PRIMARY KEY NOT NULL,\n"
    "\t\t\t\t\t  buckets TEXT NOT NULL)";

// The first column of the first row of `sql`, as text.
std::string read(Database& db, const std::string& sql) {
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
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE name = 'tokens'", -1, &stmt,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

std::string openError(const std::string& dburi) {
  auto db = openDatabase(dburi);
  EXPECT_FALSE(db.has_value()) << dburi;
  return db ? std::string("(opened)") : db.error().text();
}

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OpenDatabase, EmptyPath) {
  EXPECT_EQ(openError(""), "Could not open database (dburi is empty)");
}

TEST(OpenDatabase, PlainPathGetsForeignKeysAndWriteAheadLog) {
  sqltest::TempDir dir;
  const std::string path = dir.file("tokens.db");
  auto db = openDatabase(path);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(read(*db, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(read(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(read(*db, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(read(*db, "PRAGMA synchronous"), "1");
  EXPECT_EQ(read(*db, "SELECT sql FROM sqlite_master WHERE name = 'tokens'"), storedSchema);
  EXPECT_EQ(read(*db, "SELECT count(*) FROM sqlite_master"), "2");  // the table and its key index
  EXPECT_EQ(dir.listing(), "tokens.db tokens.db-shm tokens.db-wal ");
  ASSERT_TRUE(db->exec("INSERT INTO tokens VALUES('k', 'b')"));
  EXPECT_FALSE(db->close());
  EXPECT_EQ(dir.listing(), "tokens.db ");
  EXPECT_EQ(schemaOnDisk(path), storedSchema);
}

TEST(OpenDatabase, ExistingTableIsLeftAlone) {
  sqltest::TempDir dir;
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

TEST(OpenDatabase, OwnOptionsAreUsedUnchanged) {
  sqltest::TempDir dir;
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
  const auto otherCanWrite = [other] {
    const bool ok = sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    return ok;
  };
  {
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
  EXPECT_TRUE(otherCanWrite());
  sqlite3_close(other);
}

TEST(OpenDatabase, QuestionMarkCases) {
  sqltest::TempDir dir;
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
  sqltest::TempDir dir;
  auto db = openDatabase("file:" + dir.file("uri.db"));
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(read(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(read(*db, "PRAGMA foreign_keys"), "1");
  db->close();
  EXPECT_EQ(dir.listing(), "uri.db ");
  EXPECT_EQ(schemaOnDisk(dir.file("uri.db")), storedSchema);
}

TEST(OpenDatabase, Memory) {
  sqltest::TempDir dir;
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
    EXPECT_EQ(read(*fresh, "SELECT count(*) FROM tokens"), "0");
  }
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);
  EXPECT_EQ(dir.listing(), "");
}

TEST(OpenDatabase, BadOptionCreatesNothing) {
  sqltest::TempDir dir;
  EXPECT_EQ(openError(dir.file("t.db") + "?_journal=wrong"),
            "Error creating tokens table: Invalid _journal: wrong, expecting value of 'DELETE "
            "TRUNCATE PERSIST MEMORY WAL OFF'");
  EXPECT_EQ(openError(dir.file("t.db") + "?_sync=x&a;b"),
            "Error creating tokens table: invalid semicolon separator in query");
  EXPECT_EQ(openError(dir.file("t.db") + "?_mutex=none"),
            "Error creating tokens table: Invalid _mutex: none");
  EXPECT_EQ(openError(dir.file("t.db") + "?vfs=none"),
            "Error creating tokens table: no such vfs: none");
  EXPECT_EQ(dir.listing(), "");
}

TEST(OpenDatabase, UserAuthentication) {
  sqltest::TempDir dir;
  // The checks come after the open, which makes the (empty) file.
  EXPECT_EQ(openError(dir.file("a.db") + "?_auth"),
            "Error creating tokens table: Missing '_auth_user' while user authentication was "
            "requested with '_auth'");
  EXPECT_TRUE(dir.exists("a.db"));
  EXPECT_EQ(schemaOnDisk(dir.file("a.db")), "");
  EXPECT_EQ(openError(dir.file("a.db") + "?_auth&_auth_pass=p"),
            "Error creating tokens table: Missing '_auth_user' while user authentication was "
            "requested with '_auth'");
  EXPECT_EQ(openError(dir.file("a.db") + "?_auth=1&_auth_user=admin&_auth_pass="),
            "Error creating tokens table: Missing '_auth_pass' while user authentication was "
            "requested with '_auth'");
  // With both given there is still nobody to check them: fail rather than open unguarded.
  const std::string refused = openError(dir.file("a.db") + "?_auth&_auth_user=admin&_auth_pass=pw");
  EXPECT_EQ(refused.find("Error creating tokens table: User authentication was requested with "
                         "'_auth', but it is not available"),
            0u)
      << refused;
  EXPECT_EQ(schemaOnDisk(dir.file("a.db")), "");
  EXPECT_EQ(openError(dir.file("a.db") + "?_auth_crypt=ssha256&_auth"),
            "Error creating tokens table: _auth_crypt=ssha256, requires _auth_salt");
  // Without _auth the user and password are just ignored.
  auto db = openDatabase(dir.file("b.db") + "?_auth_user=admin&_auth_pass=pw");
  EXPECT_TRUE(db) << db.error().text();
}

TEST(OpenDatabase, FileErrors) {
  sqltest::TempDir dir;
  EXPECT_EQ(openError(dir.file("missing/tokens.db")),
            "Error creating tokens table: unable to open database file: no such file or directory");
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  EXPECT_EQ(openError(dir.file("sub")),
            "Error creating tokens table: unable to open database file: is a directory");
  const std::string text = "key,buckets\nabc,def\n";
  dir.write("tokens.txt", text);
  EXPECT_EQ(openError(dir.file("tokens.txt")),
            "Error creating tokens table: file is not a database");
  EXPECT_EQ(contentOf(dir.file("tokens.txt")), text);
  EXPECT_EQ(dir.listing(), "sub tokens.txt ");
}

TEST(OpenDatabase, UnreadableFile) {
  sqltest::TempDir dir;
  { ASSERT_TRUE(openDatabase(dir.file("t.db"))); }
  ASSERT_EQ(chmod(dir.file("t.db").c_str(), 0), 0);
  sqltest::expectAsUnprivileged(dir, [&] {
    const std::string got = openError(dir.file("t.db"));
    return got == "Error creating tokens table: unable to open database file: permission denied"
               ? ""
               : got;
  });
}

TEST(OpenDatabase, LockedDatabase) {
  sqltest::TempDir dir;
  const std::string path = dir.file("t.db");
  { ASSERT_TRUE(openDatabase(path + "?_journal=DELETE")); }
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(openError(path + "?_busy_timeout=100"),
            "Error creating tokens table: database is locked");
  sqlite3_close_v2(holder);
}

TEST(OpenDatabase, HandleMovesAndClosesOnce) {
  sqltest::TempDir dir;
  auto db = openDatabase(dir.file("t.db"));
  ASSERT_TRUE(db);
  Database moved = std::move(*db);
  ASSERT_TRUE(moved.exec("INSERT INTO tokens VALUES('k', '')"));
  EXPECT_FALSE(moved.close());
  EXPECT_FALSE(moved.close());
  EXPECT_EQ(dir.listing(), "t.db ");
}

}  // namespace
}  // namespace storage
