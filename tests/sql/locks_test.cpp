#include "sql/locks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/sql.h"
#include "tempdir.h"

extern char** environ;

namespace sql {
namespace {

namespace fs = std::filesystem;

// A connection in another process (tests/sql/holder.cpp), which holds its locks until this
// owner goes.
class Holder {
 public:
  Holder(const std::string& dsn, const std::string& sql) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    for (const int fd : {in[0], in[1], out[0], out[1]})
      posix_spawn_file_actions_addclose(&actions, fd);
    const std::string program = QV_SQL_HOLDER;
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(dsn.c_str()),
                            const_cast<char*>(sql.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      ADD_FAILURE() << "cannot start " << program;
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') said_ += c;
    close(out[0]);
  }
  ~Holder() { end(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // What the holder said after running its statements: "ok", or "error: ..." from SQLite.
  const std::string& said() const { return said_; }

  // Ends the holder and waits for it: its locks are gone on return.
  void end() {
    if (input_ >= 0) close(input_);
    input_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string said_;
};

// Statements that leave a holder in WAL mode with its locks on the file and its index.
constexpr const char* kWalReader = "PRAGMA journal_mode = WAL; SELECT count(*) FROM t";

// A connection opened as Connection::open opens it, before anything was read.
struct Unread {
  explicit Unread(const std::string& dsn) {
    if (sqlite3_open_v2(dsn.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                        nullptr) != SQLITE_OK)
      ADD_FAILURE() << dsn << ": " << sqlite3_errmsg(db);
  }
  ~Unread() { sqlite3_close(db); }
  Unread(const Unread&) = delete;
  Unread& operator=(const Unread&) = delete;
  sqlite3* db = nullptr;
};

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LocksTest : public ::testing::Test {
 protected:
  void SetUp() override { real_ = fs::canonical(dir_.path()).string(); }
  std::string path(const std::string& name) const { return real_ + "/" + name; }

  // A WAL store with a table t of one row, closed.
  void makeStore(const std::string& name, const char* journal = "WAL") {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path(name).c_str(), &db), SQLITE_OK);
    const std::string sql = std::string("PRAGMA journal_mode = ") + journal +
                            "; CREATE TABLE t(x); INSERT INTO t VALUES (1)";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  // Every file of the directory (symbolic links by their target's name) with its bytes.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(real_)) {
      const std::string name = entry.path().filename().string();
      files[name] = entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string()
                                       : bytesOf(entry.path().string());
    }
    return files;
  }

  testing_support::TempDir dir_;
  std::string real_;
};

const char* nameOf(LogSharing s) {
  switch (s) {
    case LogSharing::sound:
      return "sound";
    case LogSharing::foreignIndex:
      return "foreignIndex";
    case LogSharing::foreignLog:
      return "foreignLog";
  }
  return "?";
}

TEST_F(LocksTest, TellsALogOrIndexOfAnotherFileFromTheLocksOfOtherProcesses) {
  struct Case {
    const char* name;
    const char* journal;                             // of the store t.db made first
    const char* holderSql;                           // a holder on t.db; null: none
    std::function<void(const std::string&)> change;  // the names changed under the holder
    std::string open;                                // the dsn opened, in the directory
    LogSharing want;
  };
  const auto renames = [](std::vector<std::pair<const char*, const char*>> pairs) {
    return [pairs](const std::string& d) {
      for (const auto& [from, to] : pairs) fs::rename(d + "/" + from, d + "/" + to);
    };
  };
  const auto nothing = [](const std::string&) {};
  const Case cases[] = {
      {"nobody else", "WAL", nullptr, nothing, "t.db", LogSharing::sound},
      {"another process on the same file", "WAL", kWalReader, nothing, "t.db", LogSharing::sound},
      {"renamed away: the name makes a new file", "WAL", kWalReader,
       renames({{"t.db", "moved.db"}}), "t.db", LogSharing::foreignIndex},
      {"renamed away with its log and index", "WAL", kWalReader,
       renames({{"t.db", "moved.db"}, {"t.db-wal", "moved.db-wal"}, {"t.db-shm", "moved.db-shm"}}),
       "t.db", LogSharing::sound},
      {"renamed with its log and index, opened by its new name", "WAL", kWalReader,
       renames({{"t.db", "moved.db"}, {"t.db-wal", "moved.db-wal"}, {"t.db-shm", "moved.db-shm"}}),
       "moved.db", LogSharing::sound},
      {"renamed away, opened by its new name", "WAL", kWalReader, renames({{"t.db", "moved.db"}}),
       "moved.db", LogSharing::foreignLog},
      {"another store renamed over it", "WAL", kWalReader, renames({{"r.db", "t.db"}}), "t.db",
       LogSharing::foreignIndex},
      {"another store renamed over it, opened read-only", "WAL", kWalReader,
       renames({{"r.db", "t.db"}}), "file:t.db?mode=ro", LogSharing::foreignIndex},
      {"another store renamed over it, opened immutable", "WAL", kWalReader,
       renames({{"r.db", "t.db"}}), "file:t.db?mode=ro&immutable=1", LogSharing::sound},
      {"another store renamed over it, another VFS", "WAL", kWalReader, renames({{"r.db", "t.db"}}),
       "file:t.db?vfs=unix-dotfile", LogSharing::sound},
      {"a second name", "WAL", kWalReader,
       [](const std::string& d) { fs::create_hard_link(d + "/t.db", d + "/real.db"); }, "real.db",
       LogSharing::foreignLog},
      {"its name a symbolic link to a second name", "WAL", kWalReader,
       [](const std::string& d) {
         fs::create_hard_link(d + "/t.db", d + "/real.db");
         fs::create_symlink("real.db", d + "/l");
         fs::rename(d + "/l", d + "/t.db");
       },
       "t.db", LogSharing::foreignLog},
      // A rollback journal's reader holds the file, and no index, only while it reads.
      {"a reader of a rollback journal, by a second name", "DELETE",
       "BEGIN; SELECT count(*) FROM t",
       [](const std::string& d) { fs::create_hard_link(d + "/t.db", d + "/real.db"); }, "real.db",
       LogSharing::sound},
      // In exclusive locking mode the log's index is in the holder's memory: SQLite waits for
      // it, or says the file is locked, as ever.
      {"a holder in exclusive locking mode, by a second name", "WAL",
       "PRAGMA locking_mode = EXCLUSIVE; SELECT count(*) FROM t",
       [](const std::string& d) { fs::create_hard_link(d + "/t.db", d + "/real.db"); }, "real.db",
       LogSharing::sound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"t.db", "r.db", "moved.db", "real.db", "l"})
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path(name) + suffix);
    makeStore("t.db", c.journal);
    makeStore("r.db");
    std::optional<Holder> holder;
    if (c.holderSql) {
      holder.emplace(path("t.db"), c.holderSql);
      ASSERT_EQ(holder->said(), "ok");
    }
    c.change(real_);
    const std::string dsn =
        c.open.starts_with("file:") ? "file:" + path(c.open.substr(5)) : path(c.open);
    Unread conn(dsn);
    EXPECT_STREQ(nameOf(probeLogSharing(conn.db)), nameOf(c.want));
  }
}

TEST_F(LocksTest, InMemoryDatabasesAreNotProbed) {
  for (const char* dsn : {":memory:", "", "file::memory:?cache=shared"}) {
    SCOPED_TRACE(dsn);
    Unread conn(dsn);
    EXPECT_STREQ(nameOf(probeLogSharing(conn.db)), "sound");
  }
}

// Through the connection layer: the open fails before anything is read or written, naming the
// file as SQLite names it, and succeeds once the processes of the other file are gone.
TEST_F(LocksTest, AnOpenIsRefusedWhileTheLogServesAnotherFileAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    const char* open;
    std::string error;
    bool createsEmpty;  // the name had no file: SQLite makes an empty one at the open
  };
  const Case cases[] = {
      {"renamed away", [](const std::string& d) { fs::rename(d + "/t.db", d + "/moved.db"); },
       "t.db",
       "database file \"" + path("t.db") +
           "\" was moved or replaced while other processes use its log",
       true},
      {"another store renamed over it",
       [](const std::string& d) { fs::rename(d + "/r.db", d + "/t.db"); }, "t.db",
       "database file \"" + path("t.db") +
           "\" was moved or replaced while other processes use its log",
       false},
      {"its name a symbolic link to a second name",
       [](const std::string& d) {
         fs::create_hard_link(d + "/t.db", d + "/real.db");
         fs::create_symlink("real.db", d + "/l");
         fs::rename(d + "/l", d + "/t.db");
       },
       "t.db",
       "database file \"" + path("real.db") +
           "\" is in use under another name, with a log this process would not see",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"t.db", "r.db", "moved.db", "real.db", "l"})
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path(name) + suffix);
    makeStore("t.db");
    makeStore("r.db");
    Holder holder(path("t.db"), kWalReader);
    ASSERT_EQ(holder.said(), "ok");
    c.change(real_);
    const std::map<std::string, std::string> before = snapshot();
    auto refused = Connection::open(path(c.open) + "?_journal=WAL");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.error);
    // Nothing changed but, where the name had no file, the empty one SQLite creates.
    std::map<std::string, std::string> want = before;
    if (c.createsEmpty) want.emplace(c.open, "");
    EXPECT_EQ(snapshot(), want);
    holder.end();
    auto opened = Connection::open(path(c.open) + "?_journal=WAL");
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_TRUE(opened->exec("CREATE TABLE IF NOT EXISTS t(x)"));
  }
}

// A second connection of this process shares SQLite's index of the file with the first; the
// open must not drop the locks the first holds (closing a descriptor of a file would), which
// a writer in another process would then take.
TEST_F(LocksTest, AnOpenKeepsTheLocksOfAnotherConnectionOfThisProcess) {
  makeStore("t.db");
  sqlite3* first = nullptr;
  ASSERT_EQ(sqlite3_open(path("t.db").c_str(), &first), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(first, "BEGIN IMMEDIATE; INSERT INTO t VALUES (2)", nullptr, nullptr, nullptr),
      SQLITE_OK);
  {
    auto second = Connection::open(path("t.db") + "?_journal=WAL&_busy_timeout=0");
    ASSERT_TRUE(second) << second.error().text();
    Holder writer(path("t.db"), "PRAGMA busy_timeout = 0; BEGIN IMMEDIATE");
    EXPECT_EQ(writer.said(), "error: database is locked");
  }
  EXPECT_EQ(sqlite3_exec(first, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(first);
}

}  // namespace
}  // namespace sql
