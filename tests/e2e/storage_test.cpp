// The token store as the operator meets it through the binary: waiting for another writer,
// and database files made by other programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "digest.h"
#include "e2e/db.h"
#include "e2e/lines.h"
#include "e2e/run.h"
#include "tempdir.h"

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

  testing_support::TempDir dir_;
};

// Another process that holds the write lock of t.db, then commits: for about a second, or
// with `untilLetGo` until letGo() is called.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path, bool untilLetGo = false) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0 || pipe2(letGo_, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      close(letGo_[1]);
      e2e::Db db(path);
      const bool held = db.exec("BEGIN IMMEDIATE");
      const char mark = held ? 'y' : 'n';
      (void)!write(fds[1], &mark, 1);
      if (held) {
        if (untilLetGo) {
          char byte;
          (void)!read(letGo_[0], &byte, 1);
        } else {
          sleep(1);
        }
        db.exec("COMMIT");
      }
      _exit(held ? 0 : 1);
    }
    close(fds[1]);
    close(letGo_[0]);
    char mark = 0;
    held_ = pid_ > 0 && read(fds[0], &mark, 1) == 1 && mark == 'y';
    close(fds[0]);
  }
  ~LockHolder() {
    letGo();
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool held() const { return held_; }
  void letGo() {
    if (letGo_[1] >= 0) close(letGo_[1]);
    letGo_[1] = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
  int letGo_[2] = {-1, -1};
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
  EXPECT_EQ(rows(), (Rows{{testing_support::sha256Base64("dravonik_"), "eu"}}));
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

// A file renamed or removed while a command runs takes no commit of it: SQLite would go on
// writing to the log under the old name, which no later open of the moved file reads, or,
// renamed with its -wal and -shm, into the renamed file while the run says it failed.
TEST_F(Storage, AFileMovedOrRemovedDuringTheRunFailsTheCommittingStep) {
  enum class Waits { atThePrompt, forTheParameterFile, forTheLock };
  enum class Moved { removed, renamed, renamedWithLogAndIndex };
  struct Case {
    std::vector<std::string> args;
    Waits waits;
    Moved moved;
    std::string out;   // up to the fatal line
    std::string step;  // its prefix
  };
  const std::string commit = "Could not commit db statement: ";
  const Case cases[] = {
      {{"new", "--db", "t.db", "-c", "p.fifo", "-b", "eu", "-p", "x", "-l", "0"},
       Waits::forTheParameterFile,
       Moved::renamedWithLogAndIndex,
       kWarnOnce + e2e::hashLine("x") + info(R"(Generated invite token x for buckets \"eu\")") +
           e2e::inviteCode("x"),
       "Could not insert invite token: " + commit},
      {{"delete", "--db", "t.db", "-t", "-"},
       Waits::atThePrompt,
       Moved::removed,
       "Enter invite token: " + e2e::hashLine("dravonik_"),
       "Could not delete invite token: " + commit},
      {{"delete", "--db", "t.db", "-b", "eu"},
       Waits::forTheLock,
       Moved::renamed,
       "",
       "Could not delete Invite Tokens: " + commit},
      {{"delete-all", "--db", "t.db"},
       Waits::forTheLock,
       Moved::removed,
       "",
       "Could not delete all invite tokens: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(dir_.file("t.db") + suffix);
      std::filesystem::remove(dir_.file("moved.db") + suffix);
    }
    ASSERT_EQ(run({"new", "--db", "t.db", "-c", "p.yaml", "-b", "eu", "-l", "0"}).status, 0);
    std::filesystem::remove(dir_.file("p.fifo"));
    ASSERT_EQ(mkfifo(dir_.file("p.fifo").c_str(), 0600), 0);
    std::optional<LockHolder> holder;
    if (c.waits == Waits::forTheLock) {
      holder.emplace(dir_.file("t.db"), true);
      ASSERT_TRUE(holder->held());
    }
    const std::string out = dir_.file("out");
    e2e::Outcome r;
    std::thread tool([&] {
      r = e2e::run({.args = c.args,
                    .input = "dravonik_\n",
                    .cwd = dir_.path(),
                    .stdoutPath = out,
                    // The token is typed a second after the prompt has been seen, at most.
                    .pause = std::chrono::milliseconds(c.waits == Waits::atThePrompt ? 1000 : 0)});
    });
    const auto printed = [&out](const std::string& what) {
      std::ifstream in(out);
      return std::string(std::istreambuf_iterator<char>(in), {}).find(what) != std::string::npos;
    };
    const std::string marker = c.waits == Waits::atThePrompt ? "Enter invite token: " : "\"warn\"";
    if (c.waits == Waits::forTheLock) {
      // Time to open the file and queue for the lock.
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
    } else {
      for (int i = 0; i < 6000 && !printed(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (c.moved == Moved::removed) {
      ASSERT_EQ(std::remove(dir_.file("t.db").c_str()), 0);
    } else {
      for (const char* suffix : {"", "-wal", "-shm"})
        if (*suffix == 0 || c.moved == Moved::renamedWithLogAndIndex)
          std::filesystem::rename(dir_.file("t.db") + suffix, dir_.file("moved.db") + suffix);
    }
    if (c.waits == Waits::forTheParameterFile)
      std::ofstream(dir_.file("p.fifo")) << e2e::readFile(dir_.file("p.yaml"));
    if (holder) holder->letGo();
    tool.join();
    holder.reset();
    EXPECT_EQ(e2e::readFile(out), c.out + error(c.step + R"(database file \")" + dir_.file("t.db") +
                                                R"(\" was moved or removed during the run)"));
    EXPECT_EQ(r.status, 1);
    // The failed step changed nothing in the file it would have changed.
    if (c.moved != Moved::removed) {
      EXPECT_EQ(e2e::Db(dir_.file("moved.db"), e2e::Db::Mode::ReadOnly).tokens(),
                (Rows{{testing_support::sha256Base64("dravonik_"), "eu"}}));
    }
  }
}

}  // namespace
