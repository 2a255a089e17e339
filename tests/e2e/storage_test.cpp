// The token store as the operator meets it through the binary: waiting for another writer,
// and database files made by other programs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "e2e/db.h"
#include "e2e/digest.h"
#include "e2e/lines.h"
#include "e2e/run.h"

namespace {

using e2e::debug;
using e2e::error;
using e2e::info;
using e2e::kInserted;
using e2e::kWarnOnce;
using e2e::Rows;

// What `new -l 0` prints for its fixed token "dravonik_" up to the insert.
const std::string kOneToken = e2e::hashLine("dravonik_") +
                              info(R"(Generated invite token dravonik_ for buckets \"eu\")") +
                              e2e::inviteCode("dravonik_");

class Storage : public testing::Test {
 protected:
  void SetUp() override { dir_.write("p.yaml", e2e::readFile(e2e::exampleParameterFile())); }

  e2e::Outcome run(std::vector<std::string> args) {
    return e2e::run({.args = std::move(args), .cwd = dir_.path()});
  }

  // Runs SQL on t.db through a connection of its own.
  void exec(const std::string& sql) { e2e::Db(dir_.file("t.db")).exec(sql); }

  // What the tool left in the tokens table of t.db.
  Rows rows() { return e2e::Db(dir_.file("t.db"), e2e::Db::Mode::ReadOnly).tokens(); }

  // Runs `sql` on t.db, then `new -l 0`, which is to fail at the insert of its first token
  // with the error line `message` and leave the tokens table empty.
  void expectNewFailsAtTheInsert(const std::string& sql, const std::string& message) {
    exec(sql);
    const e2e::Outcome r = run({"new", "--db", "t.db", "-c", "p.yaml", "-b", "eu", "-l", "0"});
    EXPECT_EQ(r.out, kWarnOnce + kOneToken + error(message));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(rows(), Rows{});
  }

  e2e::TempDir dir_;
};

// Another process that holds the write lock of t.db for about a second, then commits.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      e2e::Db db(path);
      const bool held = db.exec("BEGIN IMMEDIATE");
      const char mark = held ? 'y' : 'n';
      (void)!write(fds[1], &mark, 1);
      if (held) {
        sleep(1);
        db.exec("COMMIT");
      }
      _exit(held ? 0 : 1);
    }
    close(fds[1]);
    char mark = 0;
    held_ = pid_ > 0 && read(fds[0], &mark, 1) == 1 && mark == 'y';
    close(fds[0]);
  }
  ~LockHolder() {
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

TEST_F(Storage, AHugeBusyTimeoutWaitsForTheOtherWriter) {
  ASSERT_EQ(run({"list", "--db", "t.db"}).status, 0);  // makes the file, in WAL mode
  exec("INSERT INTO tokens VALUES('k1', 'eu')");
  for (const std::string timeout : {"9223372036854775807", "2147483648"}) {
    SCOPED_TRACE(timeout);
    exec("INSERT INTO tokens VALUES('k2', 'eu')");
    LockHolder holder(dir_.file("t.db"));
    ASSERT_TRUE(holder.held());
    const e2e::Outcome r = run({"delete", "--db", "t.db?_busy_timeout=" + timeout, "-b", "eu"});
    EXPECT_EQ(r.out,
              info("Successfully deleted " + std::string(timeout == "2147483648" ? "1" : "2") +
                   R"( invite token(s) with bucket \"eu\")"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_EQ(rows(), Rows{});
}

TEST_F(Storage, ASmallBusyTimeoutStillFailsWhileTheOtherWriterHoldsTheLock) {
  ASSERT_EQ(run({"list", "--db", "t.db"}).status, 0);
  exec("INSERT INTO tokens VALUES('k1', 'eu')");
  LockHolder holder(dir_.file("t.db"));
  ASSERT_TRUE(holder.held());
  const e2e::Outcome r = run({"delete-all", "--db", "t.db?_busy_timeout=10"});
  EXPECT_EQ(r.out, error("Could not delete all invite tokens: database is locked"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(rows(), (Rows{{"k1", "eu"}}));
}

TEST_F(Storage, AnInsertTheTableIgnoresIsAFatalError) {
  expectNewFailsAtTheInsert(
      "CREATE TABLE tokens(key TEXT PRIMARY KEY NOT NULL, buckets TEXT NOT NULL);"
      "CREATE TRIGGER drop_it BEFORE INSERT ON tokens BEGIN SELECT RAISE(IGNORE); END",
      "Could not insert invite token: The database stored no row for the invite token");
  std::remove(dir_.file("t.db").c_str());
  std::remove(dir_.file("t.db-wal").c_str());
  std::remove(dir_.file("t.db-shm").c_str());
  exec("CREATE TABLE tokens(key TEXT PRIMARY KEY ON CONFLICT IGNORE, buckets TEXT NOT NULL)");
  const e2e::Outcome r =
      run({"new", "--db", "t.db", "-c", "p.yaml", "-b", "eu", "-l", "0", "-n", "2"});
  EXPECT_EQ(r.out, kWarnOnce + kOneToken + kInserted + kOneToken +
                       error("Could not insert invite token: The database stored no row for "
                             "the invite token"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(rows(), (Rows{{e2e::sha256Base64("dravonik_"), "eu"}}));
}

TEST_F(Storage, TheFileSchemaMayNotUseUnsafeFunctions) {
  exec(
      "CREATE TABLE source(k TEXT, b TEXT); INSERT INTO source VALUES('k1', 'eu');"
      "CREATE VIEW tokens AS SELECT k AS key, b AS buckets FROM source, "
      "pragma_function_list LIMIT 1");
  const e2e::Outcome l = run({"list", "--db", "t.db"});
  EXPECT_EQ(l.out, error("Could not get invite tokens from db: Could not create SELECT query: "
                         R"(unsafe use of virtual table \"pragma_function_list\")"));
  EXPECT_EQ(l.status, 1);

  expectNewFailsAtTheInsert(
      "DROP VIEW tokens; CREATE TABLE tokens(key TEXT PRIMARY KEY NOT NULL, buckets TEXT);"
      "CREATE TRIGGER spy BEFORE INSERT ON tokens BEGIN "
      "INSERT INTO source SELECT name, 'x' FROM pragma_database_list; END",
      "Could not insert invite token: Could not create prepared statement: "
      R"(unsafe use of virtual table \"pragma_database_list\")");
}

}  // namespace
