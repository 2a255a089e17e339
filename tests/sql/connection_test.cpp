#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sql/sql.h"
#include "sql/unprivileged.h"
#include "tempdir.h"

namespace sql {
namespace {

using Statements = std::vector<std::string>;

// Every statement SQLite starts on any connection of this process, recorded through an
// automatic extension that puts a statement trace on each new connection.
std::vector<std::pair<sqlite3*, std::string>> traced;

int onTrace(unsigned, void*, void* stmt, void* sqlText) {
  traced.emplace_back(sqlite3_db_handle(static_cast<sqlite3_stmt*>(stmt)),
                      static_cast<const char*>(sqlText));
  return 0;
}

int installTrace(sqlite3* db, const char**, const void*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, onTrace, nullptr);
  return SQLITE_OK;
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(installTrace));
    traced.clear();
  }

  // The statements started on `conn` so far, and forgets them.
  static Statements issued(const Connection& conn) {
    Statements out;
    for (const auto& [db, sql] : traced)
      if (db == conn.handle()) out.push_back(sql);
    traced.clear();
    return out;
  }

  Connection open(const std::string& dsn) {
    auto conn = Connection::open(dsn);
    EXPECT_TRUE(conn.has_value()) << dsn << ": " << conn.error().text();
    if (!conn) return Connection::open(":memory:").value();
    return std::move(*conn);
  }

  std::string openError(const std::string& dsn) {
    auto conn = Connection::open(dsn);
    EXPECT_FALSE(conn.has_value()) << dsn;
    return conn ? std::string("(opened)") : conn.error().text();
  }

  // The first column of the first row of `sql` as text.
  static std::string read(Connection& conn, const std::string& sql) {
    auto rows = conn.query(sql);
    if (!rows) return "error: " + rows.error().text();
    auto more = rows->next();
    if (!more || !*more) return "no row";
    std::string_view value[1];
    if (Error err = rows->scanViews(value); err) return "error: " + err.text();
    return std::string(value[0]);
  }

  testing_support::TempDir dir;
};

// The statements SQLite holds for `db`, kept or owned.
int statementCount(sqlite3* db) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) ++n;
  return n;
}

// A raw connection of another "process" on the same file.
struct Other {
  explicit Other(const std::string& path) { sqlite3_open(path.c_str(), &db); }
  ~Other() { sqlite3_close_v2(db); }
  int exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
  sqlite3* db = nullptr;
};

TEST_F(ConnectionTest, IssuesTheDefaultSequence) {
  Connection plain = open(dir.file("plain.db"));
  EXPECT_EQ(issued(plain),
            (Statements{"PRAGMA busy_timeout = 5000;", "PRAGMA locking_mode = NORMAL;",
                        "PRAGMA synchronous = NORMAL;"}));

  Connection conn = open(dir.file("t.db") + "?_foreign_keys=on&_journal=WAL");
  EXPECT_EQ(issued(conn), (Statements{"PRAGMA busy_timeout = 5000;", "PRAGMA foreign_keys = 1;",
                                      "PRAGMA journal_mode = WAL;", "PRAGMA locking_mode = NORMAL;",
                                      "PRAGMA synchronous = NORMAL;"}));
  EXPECT_EQ(read(conn, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(read(conn, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(read(conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(read(conn, "PRAGMA locking_mode"), "normal");
  EXPECT_EQ(read(conn, "PRAGMA synchronous"), "1");
}

TEST_F(ConnectionTest, IssuesEveryOptionInOrderBusyTimeoutFirst) {
  Connection conn = open(dir.file("t.db") +
                         "?_cache_size=-500&_writable_schema=0&_sync=full&_secure_delete=fast"
                         "&_rt=1&_query_only=0&_locking=exclusive&_journal=truncate"
                         "&_ignore_check_constraints=1&_fk=1&_defer_fk=1&_cslike=1"
                         "&_vacuum=full&_timeout=123&_txlock=exclusive&_mutex=full&_loc=auto");
  EXPECT_EQ(issued(conn), (Statements{
                              "PRAGMA busy_timeout = 123;",
                              "PRAGMA auto_vacuum = 1;",
                              "PRAGMA case_sensitive_like = 1;",
                              "PRAGMA defer_foreign_keys = 1;",
                              "PRAGMA foreign_keys = 1;",
                              "PRAGMA ignore_check_constraints = 1;",
                              "PRAGMA journal_mode = TRUNCATE;",
                              "PRAGMA locking_mode = EXCLUSIVE;",
                              "PRAGMA query_only = 0;",
                              "PRAGMA recursive_triggers = 1;",
                              "PRAGMA secure_delete = FAST;",
                              "PRAGMA synchronous = FULL;",
                              "PRAGMA writable_schema = 0;",
                              "PRAGMA cache_size = -500;",
                          }));
  EXPECT_EQ(read(conn, "PRAGMA busy_timeout"), "123");
  EXPECT_EQ(read(conn, "PRAGMA auto_vacuum"), "1");
  EXPECT_EQ(read(conn, "PRAGMA ignore_check_constraints"), "1");
  EXPECT_EQ(read(conn, "PRAGMA journal_mode"), "truncate");
  EXPECT_EQ(read(conn, "PRAGMA locking_mode"), "exclusive");
  EXPECT_EQ(read(conn, "PRAGMA recursive_triggers"), "1");
  EXPECT_EQ(read(conn, "PRAGMA secure_delete"), "2");
  EXPECT_EQ(read(conn, "PRAGMA synchronous"), "2");
  EXPECT_EQ(read(conn, "PRAGMA cache_size"), "-500");
  issued(conn);
  {
    auto tx = conn.begin();
    ASSERT_TRUE(tx) << tx.error().text();
  }
  EXPECT_EQ(issued(conn), (Statements{"BEGIN EXCLUSIVE", "ROLLBACK"}));
}

TEST_F(ConnectionTest, BeginStatementFollowsTxlock) {
  struct Case {
    std::string options, begin;
  };
  for (const Case& c : {Case{"", "BEGIN"}, Case{"?_txlock=deferred", "BEGIN"},
                        Case{"?_txlock=immediate", "BEGIN IMMEDIATE"},
                        Case{"?_txlock=Exclusive", "BEGIN EXCLUSIVE"}}) {
    Connection conn = open(dir.file("t.db") + c.options);
    ASSERT_TRUE(conn.exec("CREATE TABLE IF NOT EXISTS t(x)"));
    issued(conn);
    for (int round = 0; round < 2; ++round) {  // the second time from the kept statements
      auto tx = conn.begin();
      ASSERT_TRUE(tx) << tx.error().text();
      auto stmt = tx->prepare("INSERT INTO t VALUES(?)");
      ASSERT_TRUE(stmt);
      ASSERT_TRUE(stmt->exec({"v"}));
      EXPECT_FALSE(tx->commit());
      EXPECT_EQ(issued(conn), (Statements{c.begin, "INSERT INTO t VALUES(?)", "COMMIT"}))
          << c.options;
    }
  }
}

TEST_F(ConnectionTest, FailedCommitIsRolledBackAndReportsTheCommitError) {
  Connection conn = open(dir.file("t.db") + "?_fk=1");
  ASSERT_TRUE(
      conn.exec("CREATE TABLE parent(id INTEGER PRIMARY KEY);"
                "CREATE TABLE child(p INTEGER REFERENCES parent(id))"));
  auto tx = conn.begin();
  ASSERT_TRUE(tx);
  // Deferred checks last until the end of this transaction only.
  ASSERT_TRUE(tx->prepare("PRAGMA defer_foreign_keys = 1")->exec({}));
  issued(conn);
  auto stmt = tx->prepare("INSERT INTO child VALUES(?)");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->exec({"7"}));  // the missing parent is checked at commit
  EXPECT_EQ(tx->commit().text(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(issued(conn), (Statements{"INSERT INTO child VALUES(?)", "COMMIT", "ROLLBACK"}));
  EXPECT_TRUE(sqlite3_get_autocommit(conn.handle()));
  EXPECT_EQ(read(conn, "SELECT count(*) FROM child"), "0");
  EXPECT_EQ(tx->commit().text(), "sql: transaction has already been committed or rolled back");
}

// Some failures end the transaction inside SQLite; a ROLLBACK after that would only fail.
TEST_F(ConnectionTest, ATransactionSQLiteRolledBackIsNotRolledBackAgain) {
  Connection conn = open(dir.file("t.db"));
  ASSERT_TRUE(conn.exec(
      "CREATE TABLE t(x);"
      "CREATE TRIGGER undo BEFORE INSERT ON t BEGIN SELECT RAISE(ROLLBACK, 'undone'); END"));
  auto tx = conn.begin();
  ASSERT_TRUE(tx);
  issued(conn);
  auto stmt = tx->prepare("INSERT INTO t VALUES(1)");
  ASSERT_TRUE(stmt);
  EXPECT_EQ(stmt->exec({}).error().text(), "undone");
  EXPECT_EQ(tx->rollback().text(), "");
  EXPECT_EQ(issued(conn), (Statements{"INSERT INTO t VALUES(1)", "-- TRIGGER undo",
                                      "-- SELECT RAISE(ROLLBACK, 'undone')"}));
}

TEST_F(ConnectionTest, UnfinishedTransactionIsRolledBackWhenItsOwnerGoes) {
  Connection conn = open(dir.file("t.db"));
  ASSERT_TRUE(conn.exec("CREATE TABLE t(x)"));
  {
    auto tx = conn.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->prepare("INSERT INTO t VALUES(1)")->exec({}));
  }
  EXPECT_TRUE(sqlite3_get_autocommit(conn.handle()));
  EXPECT_EQ(read(conn, "SELECT count(*) FROM t"), "0");
  // The connection is free for the next transaction.
  auto tx = conn.begin();
  ASSERT_TRUE(tx) << tx.error().text();
  EXPECT_FALSE(tx->commit());
}

TEST_F(ConnectionTest, MutexMode) {
  EXPECT_NE(sqlite3_db_mutex(open(dir.file("a.db")).handle()), nullptr);
  EXPECT_NE(sqlite3_db_mutex(open(dir.file("a.db") + "?_mutex=full").handle()), nullptr);
  EXPECT_EQ(sqlite3_db_mutex(open(dir.file("a.db") + "?_mutex=no").handle()), nullptr);
}

TEST_F(ConnectionTest, Vfs) {
  Connection conn = open(dir.file("a.db") + "?vfs=unix-dotfile");
  EXPECT_TRUE(conn.exec("CREATE TABLE t(x)"));
}

// Each way an open fails, with its text, and what it leaves on disk: nothing but what was
// there, or the empty file that the open made before a check that comes after it.
TEST_F(ConnectionTest, OpenFailures) {
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  const std::string text = "just some text, not a database at all\n";
  dir.write("text.db", text);
  {
    Connection c = open(dir.file("locked.db"));
    ASSERT_TRUE(c.exec("CREATE TABLE t(x)"));
  }
  // A rollback-journal file under an exclusive lock cannot even be read.
  Other holder(dir.file("locked.db"));
  ASSERT_EQ(holder.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  const std::string before = dir.listing();

  struct Case {
    std::string dsn, error;
    bool makesFile = false;  // auth.db, empty
  };
  const std::string noAuth =
      "User authentication was requested with '_auth', but it is not "
      "available in this build: no credentials can be checked, so the "
      "database is not opened";
  const Case cases[] = {
      // The connection string, read before any file is touched.
      {"new.db?_journal=wrong",
       "Invalid _journal: wrong, expecting value of 'DELETE TRUNCATE PERSIST MEMORY WAL OFF'"},
      {"new.db?_fk=%zz", "invalid URL escape \"%zz\""},
      {"new.db?_sync=x&a;b", "invalid semicolon separator in query"},
      {"new.db?_mutex=none", "Invalid _mutex: none"},
      {"new.db?vfs=nosuch", "no such vfs: nosuch"},
      // User authentication, checked after the open.
      {"auth.db?_auth&_auth_crypt=SSHA384&_vacuum=1", "_auth_crypt=ssha384, requires _auth_salt",
       true},
      {"auth.db?_auth&_auth_pass=p",
       "Missing '_auth_user' while user authentication was requested with '_auth'", true},
      {"auth.db?_auth=1&_auth_user=admin&_auth_pass=",
       "Missing '_auth_pass' while user authentication was requested with '_auth'", true},
      {"auth.db?_auth_pass=p&_auth&_auth_user=u&_auth_user=v", noAuth, true},
      // What the file system, the file or another connection refuses.
      {"missing/t.db", "unable to open database file: no such file or directory"},
      {"sub", "unable to open database file: is a directory"},
      {"text.db", "file is not a database"},
      {"text.db?_journal=WAL", "file is not a database"},
      {"locked.db?_busy_timeout=100&_journal=WAL", "database is locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    EXPECT_EQ(openError(dir.file(c.dsn)), c.error);
    EXPECT_EQ(dir.exists("auth.db"), c.makesFile);
    if (c.makesFile) {
      EXPECT_EQ(std::filesystem::file_size(dir.file("auth.db")), 0u);
      std::filesystem::remove(dir.file("auth.db"));
    }
    EXPECT_EQ(dir.listing(), before);
  }
  std::ifstream in(dir.file("text.db"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

TEST_F(ConnectionTest, AuthChecksComeAfterTheOpen) {
  const auto started = [] {
    Statements out;
    for (const auto& [db, sql] : traced) out.push_back(sql);
    traced.clear();
    return out;
  };
  // The salted _auth_crypt right after the busy timeout, _auth itself after auto_vacuum.
  EXPECT_FALSE(Connection::open(dir.file("a.db") + "?_auth&_auth_crypt=SSHA384&_vacuum=1"));
  EXPECT_EQ(started(), (Statements{"PRAGMA busy_timeout = 5000;"}));
  EXPECT_FALSE(Connection::open(dir.file("a.db") + "?_auth&_vacuum=1&_fk=1"));
  EXPECT_EQ(started(), (Statements{"PRAGMA busy_timeout = 5000;", "PRAGMA auto_vacuum = 1;"}));
  // Without _auth the user and password are not looked at.
  auto plain = Connection::open(dir.file("a.db") + "?_auth_user=admin&_auth_pass=pw");
  EXPECT_TRUE(plain) << plain.error().text();
}

TEST_F(ConnectionTest, UnreadableFile) {
  {
    Connection conn = open(dir.file("t.db"));
    ASSERT_TRUE(conn.exec("CREATE TABLE t(x)"));
  }
  ASSERT_EQ(chmod(dir.file("t.db").c_str(), 0), 0);
  sqltest::expectAsUnprivileged(dir, [&] {
    const std::string got = openError(dir.file("t.db"));
    return got == "unable to open database file: permission denied" ? "" : got;
  });
}

TEST_F(ConnectionTest, LockedDatabase) {
  {
    Connection conn = open(dir.file("wal.db") + "?_journal=WAL");
    ASSERT_TRUE(conn.exec("CREATE TABLE t(x)"));
  }
  Other writer(dir.file("wal.db"));
  ASSERT_EQ(writer.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES(1)"), SQLITE_OK);
  Connection conn = open(dir.file("wal.db") + "?_busy_timeout=100");
  EXPECT_EQ(read(conn, "SELECT count(*) FROM t"), "0");  // readers do not wait in WAL mode
  auto inserted = conn.exec("INSERT INTO t VALUES(2)");
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().text(), "database is locked");
}

TEST_F(ConnectionTest, PreparedStatementsAreKept) {
  Connection conn = open(":memory:");
  ASSERT_TRUE(conn.exec("CREATE TABLE t(a TEXT NOT NULL, b TEXT NOT NULL)"));
  const int before = statementCount(conn.handle());
  {
    auto stmt = conn.prepare("INSERT INTO t VALUES(?, ?)");
    ASSERT_TRUE(stmt);
    EXPECT_EQ(statementCount(conn.handle()), before + 1);
    // An empty text is bound as a text, not as NULL.
    auto r = stmt->exec({"", std::string_view()});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->rowsAffected, 1);
    auto again = stmt->exec({"x", "y"});
    ASSERT_TRUE(again);
  }
  {
    // The kept statement again: SQLite holds no more than before.
    auto stmt = conn.prepare("INSERT INTO t VALUES(?, ?)");
    ASSERT_TRUE(stmt);
    EXPECT_EQ(statementCount(conn.handle()), before + 1);
    // While it is held, the same text gets a statement of its own.
    auto second = conn.prepare("INSERT INTO t VALUES(?, ?)");
    ASSERT_TRUE(second);
    EXPECT_EQ(statementCount(conn.handle()), before + 2);
    EXPECT_TRUE(second->exec({"p", "q"}));
    auto wrongCount = stmt->exec({"only one"});
    ASSERT_FALSE(wrongCount);
    EXPECT_EQ(wrongCount.error().text(), "sql: expected 2 arguments, got 1");
    // A failed run leaves the statement usable.
    EXPECT_TRUE(stmt->exec({"r", "s"}));
  }
  // The statement of its own went with its owner; the kept one stays.
  EXPECT_EQ(statementCount(conn.handle()), before + 1);
  EXPECT_EQ(read(conn, "SELECT group_concat(a || '=' || b, ' ') FROM t"), "= x=y p=q r=s");
  auto bad = conn.prepare("INSERT INTO nowhere VALUES(?)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "no such table: nowhere");
}

TEST_F(ConnectionTest, RowsScan) {
  Connection conn = open(":memory:");
  ASSERT_TRUE(conn.exec("CREATE TABLE t(a, b, c); INSERT INTO t VALUES('x', NULL, 3)"));
  {
    auto rows = conn.query("SELECT a, c, 4.5, x'6869' FROM t");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->next(), true);
    std::string_view four[4];
    EXPECT_FALSE(rows->scanViews(four));
    EXPECT_EQ(std::string(four[0]) + "|" + std::string(four[1]) + "|" + std::string(four[2]) + "|" +
                  std::string(four[3]),
              "x|3|4.5|hi");
    EXPECT_EQ(rows->next(), false);
    EXPECT_EQ(rows->next(), false);
  }
  {
    auto rows = conn.query("SELECT * FROM t");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->next(), true);
    std::string_view two[2];
    EXPECT_EQ(rows->scanViews(two).text(), "sql: expected 3 destination arguments in Scan, not 2");
    std::string_view three[3];
    EXPECT_EQ(rows->scanViews(three).text(),
              "sql: Scan error on column index 1, name \"b\": converting NULL to string is "
              "unsupported");
  }
  // A failure while stepping is an error, not the end of the rows.
  auto rows = conn.query(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) "
      "SELECT CASE WHEN i < 3 THEN i ELSE abs(-9223372036854775807 - 1) END FROM n");
  ASSERT_TRUE(rows);
  std::string seen;
  for (;;) {
    auto more = rows->next();
    if (!more) {
      seen += "error: " + more.error().text();
      break;
    }
    if (!*more) break;
    std::string_view v[1];
    EXPECT_FALSE(rows->scanViews(v));
    seen += std::string(v[0]) + " ";
  }
  EXPECT_EQ(seen, "1 2 error: integer overflow");
}

TEST_F(ConnectionTest, ExecRunsEveryStatementAndCountsChanges) {
  Connection conn = open(":memory:");
  auto r = conn.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1),(2),(3);  -- done\n");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->rowsAffected, 3);
  auto d = conn.exec("DELETE FROM t");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->rowsAffected, 3);
  auto bad = conn.exec("INSERT INTO t VALUES(4); SELECT nocolumn FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "no such column: nocolumn");
  EXPECT_EQ(read(conn, "SELECT count(*) FROM t"), "1");
}

TEST_F(ConnectionTest, AMovedConnectionKeepsWhatWasBorrowedAndClosesOnce) {
  Connection conn = open(dir.file("t.db") + "?_journal=WAL");
  ASSERT_TRUE(conn.exec("CREATE TABLE t(x)"));
  sqlite3* const handle = conn.handle();
  Connection assigned = open(dir.file("u.db") + "?_journal=WAL");
  ASSERT_TRUE(assigned.exec("CREATE TABLE u(x)"));
  EXPECT_EQ(dir.listing(), "t.db t.db-shm t.db-wal u.db u.db-shm u.db-wal ");
  {
    // A transaction and a kept statement borrowed before the moves work on after them.
    auto tx = conn.begin();
    ASSERT_TRUE(tx);
    auto stmt = tx->prepare("INSERT INTO t VALUES(?)");
    ASSERT_TRUE(stmt);
    Connection moved(std::move(conn));
    EXPECT_EQ(moved.handle(), handle);
    EXPECT_TRUE(stmt->exec({"1"}));
    assigned = std::move(moved);
    EXPECT_EQ(assigned.handle(), handle);
    EXPECT_EQ(dir.listing(), "t.db t.db-shm t.db-wal u.db ");  // the one assigned over closed
    EXPECT_TRUE(stmt->exec({"2"}));
    EXPECT_FALSE(tx->commit());
  }
  EXPECT_EQ(read(assigned, "SELECT count(*) FROM t"), "2");
  {
    // The kept statement is free again for the next owner: no statement is added for it.
    const int kept = statementCount(handle);
    auto again = assigned.prepare("INSERT INTO t VALUES(?)");
    ASSERT_TRUE(again);
    EXPECT_EQ(statementCount(handle), kept);
    EXPECT_TRUE(again->exec({"3"}));
  }

  const auto closed = [](auto&& outcome) {
    return outcome ? std::string("(done)") : outcome.error().text();
  };
  EXPECT_EQ(closed(conn.exec("SELECT 1")), "sql: database is closed");  // moved from
  EXPECT_FALSE(conn.close());
  EXPECT_FALSE(assigned.close());
  // Closing folds the log back into the file.
  EXPECT_EQ(dir.listing(), "t.db u.db ");
  EXPECT_EQ(closed(assigned.exec("SELECT 1")), "sql: database is closed");
  EXPECT_EQ(closed(assigned.query("SELECT 1")), "sql: database is closed");
  EXPECT_EQ(closed(assigned.prepare("SELECT 1")), "sql: database is closed");
  EXPECT_EQ(closed(assigned.begin()), "sql: database is closed");
  EXPECT_FALSE(assigned.close());
}

TEST_F(ConnectionTest, CloseWhileAStatementIsOwnedSaysSoAndClosesWhenItGoes) {
  Connection conn = open(dir.file("t.db") + "?_journal=WAL");
  ASSERT_TRUE(conn.exec("CREATE TABLE t(x)"));
  std::optional<Stmt> second;
  {
    auto first = conn.prepare("SELECT x FROM t");  // the kept one
    ASSERT_TRUE(first);
    auto own = conn.prepare("SELECT x FROM t");  // one of its own, while the kept one is held
    ASSERT_TRUE(own);
    second.emplace(std::move(*own));
  }
  EXPECT_EQ(conn.close().text(),
            "unable to close due to unfinalized statements or unfinished backups");
  EXPECT_EQ(dir.listing(), "t.db t.db-shm t.db-wal ");
  EXPECT_FALSE(conn.close());
  second.reset();
  EXPECT_EQ(dir.listing(), "t.db ");
}

TEST_F(ConnectionTest, BusyTimeoutBeyondAnIntIsTheLongestWait) {
  for (const std::string value : {"9223372036854775807", "2147483648"}) {
    traced.clear();
    Connection conn = open(dir.file("t.db") + "?_busy_timeout=" + value);
    EXPECT_EQ(issued(conn).at(0), "PRAGMA busy_timeout = 2147483647;");
    EXPECT_EQ(read(conn, "PRAGMA busy_timeout"), "2147483647");
    // Statements run with the retry's deadline computed from it.
    EXPECT_TRUE(conn.exec("CREATE TABLE IF NOT EXISTS t(x)"));
  }
  Connection negative = open(dir.file("t.db") + "?_busy_timeout=-9223372036854775808");
  EXPECT_TRUE(negative.exec("INSERT INTO t VALUES(1)"));
}

// A function with side effects, registered without SQLITE_INNOCUOUS.
void noisy(sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_result_text(ctx, "x", 1, nullptr);
}

TEST_F(ConnectionTest, TheFileSchemaMayNotCallFunctionsWithSideEffects) {
  Connection conn = open(dir.file("t.db"));
  ASSERT_EQ(sqlite3_create_function(conn.handle(), "noisy", 0, SQLITE_UTF8, nullptr, noisy, nullptr,
                                    nullptr),
            SQLITE_OK);
  ASSERT_TRUE(
      conn.exec("CREATE TABLE t(x); CREATE VIEW v AS SELECT noisy() AS y;"
                "CREATE TRIGGER tr BEFORE INSERT ON t BEGIN SELECT noisy(); END"));
  EXPECT_EQ(read(conn, "SELECT noisy()"), "x");  // called directly it runs
  EXPECT_EQ(read(conn, "SELECT y FROM v"), "error: unsafe use of noisy()");
  auto inserted = conn.exec("INSERT INTO t VALUES(1)");
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().text(), "unsafe use of noisy()");
  EXPECT_EQ(read(conn, "SELECT count(*) FROM t"), "0");
}

// While a cursor of the same connection reads, SQLite refuses a write at once (waiting could
// deadlock) instead of waiting the busy timeout; outside a transaction it is tried again.
// The other writer lets go when the statement starts its second try, so no clock decides.
Other* letGoOnSecondTry = nullptr;
int starts = 0;
int onStart(unsigned, void*, void*, void*) {
  if (++starts == 2 && letGoOnSecondTry) letGoOnSecondTry->exec("ROLLBACK");
  return 0;
}

TEST_F(ConnectionTest, RefusedWriteOutsideATransactionIsTriedAgain) {
  {
    Connection c = open(dir.file("t.db"));
    ASSERT_TRUE(c.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1), (2)"));
  }
  for (const bool prepared : {false, true}) {
    Connection conn = open(dir.file("t.db") + "?_busy_timeout=60000");
    auto rows = conn.query("SELECT x FROM t");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->next(), true);  // holds a read
    Other writer(dir.file("t.db"));
    ASSERT_EQ(writer.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    letGoOnSecondTry = &writer;
    starts = 0;
    sqlite3_trace_v2(conn.handle(), SQLITE_TRACE_STMT, onStart, nullptr);
    auto stmt = conn.prepare("INSERT INTO t VALUES(?)");
    ASSERT_TRUE(stmt);
    auto done = prepared ? stmt->exec({"3"}) : conn.exec("INSERT INTO t VALUES(3)");
    letGoOnSecondTry = nullptr;
    EXPECT_TRUE(done) << (done ? "" : done.error().text());
    EXPECT_EQ(starts, 2);
  }
}

// A log and an index put in the place of the connection's own, beside a main file that kept
// its name, belong to someone else: the connection's end, by close() or by its owner going,
// removes neither, and what its own log held is in the file.
TEST_F(ConnectionTest, TheEndOfAConnectionLeavesALogAndIndexInItsPlaceAlone) {
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "destroyed");
    std::filesystem::remove_all(dir.file("s"));
    std::filesystem::create_directory(dir.file("s"));
    const std::string db = dir.file("s/t.db");
    {
      Connection conn = open(db + "?_journal=WAL");
      ASSERT_TRUE(conn.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)"));
      for (const char* suffix : {"-wal", "-shm"}) {
        std::filesystem::remove(db + suffix);
        dir.write(std::string("s/t.db") + suffix, "another file's");
      }
      if (closed) {
        EXPECT_FALSE(conn.close());
      }
    }
    for (const char* suffix : {"-wal", "-shm"}) {
      std::ifstream in(db + suffix);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "another file's") << suffix;
    }
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(db + suffix);
    Connection reopened = open(db);
    EXPECT_EQ(read(reopened, "SELECT count(*) FROM t"), "2");
  }
}

// The pause between two tries stays short however long the wait: a writer that lets go at
// some moment is followed within a few pauses. Pauses that kept doubling would have reached
// a second by then and try next at about 2 s.
TEST_F(ConnectionTest, TheWaitBetweenTriesStaysShort) {
  {
    Connection c = open(dir.file("t.db"));
    ASSERT_TRUE(c.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1), (2)"));
  }
  using Clock = std::chrono::steady_clock;
  Connection conn = open(dir.file("t.db") + "?_busy_timeout=60000");
  auto rows = conn.query("SELECT x FROM t");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->next(), true);  // holds a read: SQLite refuses the write at once
  Other writer(dir.file("t.db"));
  ASSERT_EQ(writer.exec("BEGIN IMMEDIATE"), SQLITE_OK);
  const Clock::time_point start = Clock::now();
  std::thread lettingGo([&] {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(1100));
    writer.exec("ROLLBACK");
  });
  auto done = conn.exec("INSERT INTO t VALUES(3)");
  const auto waited = Clock::now() - start;
  lettingGo.join();
  EXPECT_TRUE(done) << (done ? "" : done.error().text());
  EXPECT_GE(waited, std::chrono::milliseconds(1100));
  EXPECT_LT(waited, std::chrono::milliseconds(1700));
}

// A second connection shows whether a lock is still held: with a busy timeout of 0 it fails
// at once to take the exclusive lock while another connection reads or writes the file.
TEST_F(ConnectionTest, AssigningOverAnOwnerReleasesWhatItHeld) {
  {
    Connection c = open(dir.file("a.db"));
    ASSERT_TRUE(c.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1), (2)"));
    Connection d = open(dir.file("b.db"));
    ASSERT_TRUE(d.exec("CREATE TABLE t(x)"));
  }
  Other probe(dir.file("a.db"));
  const auto canWrite = [&] {
    const bool ok = probe.exec("BEGIN EXCLUSIVE") == SQLITE_OK;
    probe.exec("ROLLBACK");
    return ok;
  };
  ASSERT_TRUE(canWrite());

  // A transaction assigned over rolls back: its lock goes, and so does its write.
  {
    Connection a = open(dir.file("a.db"));
    Connection b = open(dir.file("b.db"));
    auto ta = a.begin();
    ASSERT_TRUE(ta);
    ASSERT_TRUE(ta->prepare("INSERT INTO t VALUES(3)")->exec({}));
    EXPECT_FALSE(canWrite());
    auto tb = b.begin();
    ASSERT_TRUE(tb);
    *ta = std::move(*tb);
    EXPECT_TRUE(canWrite());
    EXPECT_TRUE(sqlite3_get_autocommit(a.handle()));
    EXPECT_EQ(read(a, "SELECT count(*) FROM t"), "2");
    EXPECT_FALSE(ta->commit());  // now b's transaction
    EXPECT_TRUE(sqlite3_get_autocommit(b.handle()));
  }

  // A cursor assigned over lets go of its statement: the read ends, and the kept statement
  // is free for the next owner.
  {
    Connection a = open(dir.file("a.db"));
    auto rows = a.query("SELECT x FROM t");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->next(), true);  // a read in the middle of the table holds its lock
    EXPECT_FALSE(canWrite());
    *rows = std::move(*a.query("SELECT 1"));
    EXPECT_TRUE(canWrite());
    const int kept = statementCount(a.handle());
    auto again = a.prepare("SELECT x FROM t");
    ASSERT_TRUE(again);
    EXPECT_EQ(statementCount(a.handle()), kept);
  }

  // A cursor that has run to its end holds nothing, even before its owner goes.
  {
    Connection a = open(dir.file("a.db"));
    auto rows = a.query("SELECT x FROM t");
    ASSERT_TRUE(rows);
    while (rows->next().value_or(false)) {
    }
    EXPECT_TRUE(canWrite());
  }
}

TEST(NamesNoFile, TellsTemporaryDatabasesFromFilesAndMemory) {
  struct Case {
    std::string fileName;
    bool noFile;
  };
  const Case cases[] = {
      {"", true},
      {"file:", true},
      {"file:?mode=rwc", true},
      {"file:#frag", true},
      {"file://localhost", true},
      {"file://localhost?_fk=1", true},
      {"file:%00", true},
      {"file:%00t.db?mode=rw", true},
      {"file:t.db", false},
      {"file:t.db%00x", false},
      {"file:%2", false},
      {"file:///srv/t.db", false},
      {"file://localhost/srv/t.db?mode=ro", false},
      {"file::memory:", false},
      {":memory:", false},
      {"t.db", false},
      {"?", false},
  };
  for (const Case& c : cases) EXPECT_EQ(namesNoFile(c.fileName), c.noFile) << c.fileName;
}

TEST(PathOfFileName, DecodesAUriAsSQLiteDoes) {
  const std::pair<std::string, std::string> cases[] = {
      {"t.db", "t.db"},
      {"file:t.db?mode=ro#x", "t.db"},
      {"file:///srv/a%20b.db?mode=ro", "/srv/a b.db"},
      {"file://localhost/srv/t.db", "/srv/t.db"},
      {"file:%41%6a+", "Aj+"},
      {"file:a%00b?mode=rw", "a"},
      {"file:%4", "%4"},
      {"file:%zz", "%zz"},
  };
  for (const auto& [fileName, path] : cases) EXPECT_EQ(pathOfFileName(fileName), path) << fileName;
}

TEST_F(ConnectionTest, OpeningAnExistingFileOnlyMakesNothing) {
  struct Case {
    std::string dsn, error;  // error empty: opens
  };
  dir.write("empty.db", "");
  const Case cases[] = {
      {dir.file("missing.db"), "database file \"" + dir.file("missing.db") + "\" does not exist"},
      {dir.file("no/dir.db"), "database file \"" + dir.file("no/dir.db") + "\" does not exist"},
      {"file:" + dir.file("missing.db") + "?mode=rw",
       "database file \"" + dir.file("missing.db") + "\" does not exist"},
      // Creation is what this mode rules out, so a URI asking for it is refused.
      {"file:" + dir.file("empty.db") + "?mode=rwc", "access mode not allowed: rwc"},
      {dir.file("empty.db"), ""},
      {":memory:", ""},
      {"file:mem?mode=memory", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto conn = Connection::open(c.dsn, IfMissing::fail);
    EXPECT_EQ(conn ? std::string() : conn.error().text(), c.error);
  }
  EXPECT_EQ(dir.listing(), "empty.db ");
}

TEST_F(ConnectionTest, ACommitIntoAMovedFileFails) {
  Connection conn = open(dir.file("t.db") + "?_journal=WAL");
  ASSERT_TRUE(conn.exec("CREATE TABLE t (x)").has_value());
  {
    auto tx = conn.begin();
    ASSERT_TRUE(tx.has_value());
    auto stmt = tx->prepare("INSERT INTO t VALUES (1)");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->exec({}).has_value());
    ASSERT_EQ(rename(dir.file("t.db").c_str(), dir.file("moved.db").c_str()), 0);
    const std::string moved =
        "database file \"" + dir.file("t.db") + "\" was moved or removed during the run";
    // Asked before its COMMIT, the transaction is rolled back.
    issued(conn);
    EXPECT_EQ(tx->commit().text(), moved);
    EXPECT_EQ(issued(conn), (Statements{"ROLLBACK"}));
    // A statement outside a transaction commits by itself when it writes, and is asked only
    // then; one that writes nothing, as a reader's open does on a file replaced under it,
    // commits nothing.
    struct Case {
      const char* sql;
      std::string error;
    };
    const Case cases[] = {
        {"INSERT INTO t VALUES (2)", moved},      {"PRAGMA journal_mode = WAL", ""},
        {"CREATE TABLE IF NOT EXISTS t (x)", ""}, {"PRAGMA busy_timeout = 5", ""},
        {"SELECT count(*) FROM t", ""},           {"DELETE FROM t WHERE x = 7", moved},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sql);
      auto done = conn.exec(c.sql);
      EXPECT_EQ(done ? std::string() : done.error().text(), c.error);
      auto again = conn.prepare(c.sql);
      ASSERT_TRUE(again.has_value());
      auto stepped = again->exec({});
      EXPECT_EQ(stepped ? std::string() : stepped.error().text(), c.error);
    }
  }
  EXPECT_EQ(read(conn, "SELECT count(*) FROM t"), "2");
  // What was committed went into the moved file, and the log under the old name holds none
  // of it.
  EXPECT_EQ(conn.settle(), Ending::keepOpen);
  EXPECT_EQ(std::filesystem::file_size(dir.file("t.db-wal")), 0u);
  // A close leaves the log and the index under the old name alone.
  EXPECT_FALSE(conn.close());
  EXPECT_TRUE(std::filesystem::exists(dir.file("t.db-wal")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("t.db-shm")));
  auto reopened = Connection::open(dir.file("moved.db") + "?_journal=WAL", IfMissing::fail);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(read(*reopened, "SELECT count(*) FROM t"), "2");
}

}  // namespace
}  // namespace sql
