// The tool under stress and faults: many writers at once, kills at random moments, a closed
// or full standard output, a broken pipe, files it may not write, a full file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "digest.h"
#include "e2e/db.h"
#include "e2e/lines.h"
#include "e2e/run.h"
#include "skip.h"
#include "tempdir.h"

namespace {

using e2e::Db;
using e2e::printedTokens;

class Reliability : public testing::Test {
 protected:
  void SetUp() override { dir_.write("p.yaml", e2e::readFile(e2e::exampleParameterFile())); }
  std::string path(const std::string& name) const { return dir_.file(name); }
  testing_support::TempDir dir_;
};

TEST_F(Reliability, ConcurrentWritersLoseNothing) {
  constexpr int kProcesses = 8, kTokens = 500, kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    for (bool fresh : {true, false}) {
      SCOPED_TRACE(testing::Message() << "round " << round << (fresh ? " fresh" : " existing"));
      const std::string db = path("c.db");
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
      if (!fresh) {
        ASSERT_EQ(e2e::run({.args = {"list", "--db", db}}).status, 0);
      }
      std::vector<e2e::Outcome> outcomes(kProcesses);
      std::vector<std::thread> threads;
      for (int i = 0; i < kProcesses; ++i)
        threads.emplace_back([&, i] {
          outcomes[i] =
              e2e::run({.args = {"new", "--db", db, "-c", path("p.yaml"), "-b",
                                 "w" + std::to_string(i), "-n", std::to_string(kTokens)}});
        });
      for (auto& t : threads) t.join();
      std::set<std::string> printed;
      for (const e2e::Outcome& o : outcomes) {
        EXPECT_EQ(o.status, 0) << o.out.substr(o.out.size() > 400 ? o.out.size() - 400 : 0);
        EXPECT_EQ(o.err, "");
        for (const std::string& token : printedTokens(o.out, false))
          printed.insert(testing_support::sha256Base64(token));
      }
      Db conn(db);
      const std::vector<std::string> keys = conn.column("SELECT key FROM tokens");
      EXPECT_EQ(keys.size(), std::size_t{kProcesses * kTokens});
      EXPECT_EQ(printed, std::set<std::string>(keys.begin(), keys.end()));
    }
  }
}

TEST_F(Reliability, KilledWritersLeaveAConsistentFileWithEveryConfirmedToken) {
  const std::string db = path("k.db");
  std::mt19937 rng(std::random_device{}());
  std::set<std::string> confirmed;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::string out = path("out" + std::to_string(round));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      FILE* f = freopen(out.c_str(), "w", stdout);
      if (!f) _exit(127);
      execl(e2e::binary().c_str(), "quorvane", "new", "--db", db.c_str(), "-c",
            path("p.yaml").c_str(), "-b", "k", "-n", "1000000", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Killed at a random moment once it is under way: a slow machine (a sanitizer build on
    // a busy host) may not have made the table in the first 50 ms.
    const auto started = [&out] {
      std::ifstream in(out);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      return text.find("Successfully inserted invite token to database") != std::string::npos;
    };
    for (int wait = 0; wait < 2000 && !started(); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::ifstream in(out);
    const std::string printed((std::istreambuf_iterator<char>(in)), {});
    for (const std::string& token : printedTokens(printed, true))
      confirmed.insert(testing_support::sha256Base64(token));

    Db conn(db);
    EXPECT_EQ(conn.column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    const std::vector<std::string> keys = conn.column("SELECT key FROM tokens");
    const std::set<std::string> stored(keys.begin(), keys.end());
    for (const std::string& hash : confirmed) EXPECT_TRUE(stored.count(hash)) << hash;
  }
  EXPECT_FALSE(confirmed.empty());
  const e2e::Outcome next = e2e::run({.args = {"delete", "--db", db, "-b", "k"}});
  EXPECT_EQ(next.status, 0) << next.out;
  EXPECT_TRUE(next.out.starts_with("{\"level\":\"info\",\"message\":\"Successfully deleted "));
}

// What a file holds so far; empty before it exists.
std::string soFar(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts `new` for a million tokens into `db`, writing its standard output to `out`, and
// waits until it has confirmed `confirmations` of them: up to a minute, for a writer that
// shares the write lock with others on a loaded machine may wait long for its turns.
pid_t startLongNew(const std::string& db, const std::string& params, const std::string& out,
                   std::size_t confirmations) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(out.c_str(), "w", stdout)) _exit(127);
    execl(e2e::binary().c_str(), "quorvane", "new", "--db", db.c_str(), "-c", params.c_str(), "-b",
          "eu", "-n", "1000000", static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int wait = 0; wait < 12000; ++wait) {
    if (printedTokens(soFar(out), true).size() >= confirmations) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pid;
}

// Waits up to twenty seconds for `pid` to end by itself (a run stopped by a move ends at its
// next commit, which a loaded machine may delay by seconds), then kills it. The exit status,
// or -1 when it had to be killed.
int endOf(pid_t pid) {
  int status = 0;
  for (int wait = 0; wait < 4000; ++wait) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// The store renamed, replaced or stripped of its -wal or -shm while `new` runs: the run fails
// at once with a line naming what went, every token it confirmed is in the file it wrote to
// (wherever that is now), and a file that took the store's name is not touched.
TEST_F(Reliability, AStoreMovedOrStrippedUnderARunKeepsEveryConfirmedTokenWithItsFile) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> renames;  // to "" : removed
    const char* gone;                                          // the name the error line gives
    const char* holder;  // the file that is to hold the confirmed tokens
  };
  const Case cases[] = {
      {"replaced", {{"other.db", "t.db"}}, "t.db", nullptr},
      {"renamed", {{"t.db", "m.db"}}, "t.db", "m.db"},
      {"renamed with its log and index",
       {{"t.db", "m.db"}, {"t.db-wal", "m.db-wal"}, {"t.db-shm", "m.db-shm"}},
       "t.db",
       "m.db"},
      {"log removed", {{"t.db-wal", ""}}, "t.db-wal", "t.db"},
      {"index removed", {{"t.db-shm", ""}}, "t.db-shm", "t.db"},
      // The log is read by nobody once its name went, whatever became of the index: what it
      // holds goes into the file before the run ends.
      {"log and index removed", {{"t.db-wal", ""}, {"t.db-shm", ""}}, "t.db-wal", "t.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"t.db", "m.db", "other.db"})
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path(name) + suffix);
    // A store of its own that is to take the name t.db in the first case.
    const e2e::Outcome other = e2e::run({.args = {"new", "--db", path("other.db"), "-c",
                                                  path("p.yaml"), "-b", "other", "-n", "3"}});
    ASSERT_EQ(other.status, 0);
    const std::vector<std::string> otherKeys =
        Db(path("other.db")).column("SELECT key FROM tokens");

    const std::string out = path(std::string("out ") + c.name);
    const pid_t pid = startLongNew(path("t.db"), path("p.yaml"), out, 300);
    ASSERT_GT(pid, 0);
    for (const auto& [from, to] : c.renames) {
      if (*to)
        fs::rename(path(from), path(to));
      else
        fs::remove(path(from));
    }
    const int status = endOf(pid);
    const std::string printed = e2e::readFile(out);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(printed.ends_with(
        R"(Could not insert invite token: Could not commit db statement: database file \")" +
        path(c.gone) + "\\\" was moved or removed during the run\"}\n"))
        << printed.substr(printed.size() - std::min<std::size_t>(printed.size(), 300));

    // A later open by the old name (a cron job's list, an introducer) reads only what has
    // that name now.
    const e2e::Outcome list = e2e::run({.args = {"list", "--db", path("t.db")}});
    EXPECT_EQ(list.status, 0) << list.out;
    if (!c.holder) {
      Db replacement(path("t.db"));
      EXPECT_EQ(replacement.column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
      EXPECT_EQ(replacement.column("SELECT key FROM tokens"), otherKeys);
      continue;
    }
    Db holder(path(c.holder));
    EXPECT_EQ(holder.column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    const std::vector<std::string> keys = holder.column("SELECT key FROM tokens");
    const std::set<std::string> stored(keys.begin(), keys.end());
    std::size_t confirmed = 0;
    for (const std::string& token : printedTokens(printed, true)) {
      EXPECT_TRUE(stored.count(testing_support::sha256Base64(token))) << token;
      ++confirmed;
    }
    EXPECT_GE(confirmed, 300u);
  }
}

// A revocation typed at the prompt while a restored copy is moved over the store changes
// neither: it is not committed, and the copy keeps its own rows.
TEST_F(Reliability, ARevocationIntoAStoreReplacedAtThePromptChangesNothing) {
  const std::string db = path("t.db");
  const auto make = [&](const char* prefix) {
    return e2e::run({.args = {"new", "--db", db, "-c", path("p.yaml"), "-b", "eu", "-l", "0", "-p",
                              prefix}})
        .status;
  };
  ASSERT_EQ(make("kept"), 0);
  std::filesystem::copy_file(db, path("restored.db"));
  ASSERT_EQ(make("later"), 0);
  const std::string out = path("out");
  e2e::Outcome r;
  std::thread tool([&] {
    r = e2e::run({.args = {"delete", "--db", db, "-t", "-"},
                  .input = "kept\n",
                  .stdoutPath = out,
                  .pause = std::chrono::milliseconds(1000)});
  });
  for (int i = 0; i < 4000 && soFar(out).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::filesystem::rename(path("restored.db"), db);
  tool.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(e2e::readFile(out).ends_with(
      R"(Could not delete invite token: Could not commit db statement: database file \")" + db +
      "\\\" was moved or removed during the run\"}\n"));
  Db restored(db);
  EXPECT_EQ(restored.column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(restored.column("SELECT key FROM tokens"),
            std::vector<std::string>{testing_support::sha256Base64("kept")});
}

// The rows of the tokens table of `path`, as a set of keys, after checking the file is whole.
std::set<std::string> keysOf(const std::string& path) {
  Db db(path, Db::Mode::ReadOnly);
  EXPECT_EQ(db.column("PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << path;
  const std::vector<std::string> keys = db.column("SELECT key FROM tokens");
  return {keys.begin(), keys.end()};
}

std::set<std::string> hashesOf(const std::vector<std::string>& tokens) {
  std::set<std::string> hashes;
  for (const std::string& token : tokens) hashes.insert(testing_support::sha256Base64(token));
  return hashes;
}

// The tool running with standard input from a pipe that the test writes or closes, and
// standard output into a file.
class Running {
 public:
  Running(std::vector<std::string> args, const std::string& out, const std::string& cwd) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(cwd.c_str()) != 0 || dup2(in[0], 0) < 0 || !freopen(out.c_str(), "w", stdout))
        _exit(127);
      std::vector<char*> argv{const_cast<char*>("quorvane")};
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(e2e::binary().c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    input_ = in[1];
  }
  ~Running() {
    closeInput();
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  void type(const std::string& text) { (void)!write(input_, text.data(), text.size()); }
  void closeInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }
  // The exit status, or -1 when it did not end by itself within a few seconds and was killed.
  int end() {
    ended_ = true;
    return endOf(pid_);
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool ended_ = false;
};

// Waits until `path` holds `text`; false after about ten seconds.
bool awaitText(const std::string& path, const std::string& text) {
  for (int wait = 0; wait < 2000; ++wait) {
    if (soFar(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

const std::string kMovedLine = "was moved or removed during the run\"}\n";

// The open takes the names of the log and the index: one that goes before the first commit
// fails that commit, and nothing passes for stored that is not.
TEST_F(Reliability, ALogOrIndexGoneBeforeTheFirstCommitFailsIt) {
  ASSERT_EQ(e2e::run({.args = {"new", "--db", path("t.db"), "-c", path("p.yaml"), "-b", "eu", "-l",
                               "0", "-p", "kept"}})
                .status,
            0);
  const std::set<std::string> before = keysOf(path("t.db"));
  // A prefix longer than a pipe holds: the run waits at its first token's line, after the
  // open, until the reader has done the change and reads on.
  const std::string prefix(70000, 'x');
  struct Case {
    const char* change;  // run by the reader in the store's directory
    const char* gone;
  };
  const Case cases[] = {
      {"rm t.db-wal", "t.db-wal"},
      {"rm t.db-shm", "t.db-shm"},
      {"mv t.db-wal elsewhere-wal", "t.db-wal"},
      {"mv t.db-shm elsewhere-shm", "t.db-shm"},
      {"rm t.db-wal t.db-shm", "t.db-wal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    const std::string script =
        "cd \"$1\" && \"$0\" new --db t.db -c p.yaml -b eu -l 0 -n 2 -p \"$2\" | "
        "{ IFS= read -r warning; eval \"$3\"; cat; }; echo \"status ${PIPESTATUS[0]}\"";
    const e2e::Outcome r = e2e::run(
        "/bin/bash", {.args = {"-c", script, e2e::binary(), dir_.path(), prefix, c.change}});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("Successfully inserted"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with(
        "{\"level\":\"error\",\"message\":\"Could not insert invite token: Could not commit db "
        "statement: database file \\\"" +
        path(c.gone) + "\\\" " + kMovedLine + "status 1\n"))
        << r.out.substr(r.out.size() - std::min<std::size_t>(r.out.size(), 300));
    EXPECT_EQ(keysOf(path("t.db")), before);
    std::filesystem::remove(path("elsewhere-wal"));
    std::filesystem::remove(path("elsewhere-shm"));
  }

  // The log removed after the first token is confirmed, and the second step failing for a
  // reason of its own (the same token again): the confirmed token is in the file.
  {
    const std::string script =
        "cd \"$1\" && \"$0\" new --db t.db -c p.yaml -b eu -l 0 -n 2 -p \"$2\" | "
        "{ while IFS= read -r line; do printf '%s\\n' \"$line\"; "
        "case $line in *Successfully*) break;; esac; done; rm t.db-wal; cat; }; "
        "echo \"status ${PIPESTATUS[0]}\"";
    const e2e::Outcome r =
        e2e::run("/bin/bash", {.args = {"-c", script, e2e::binary(), dir_.path(), prefix}});
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.ends_with(e2e::error("Could not insert invite token: Could not execute "
                                           "prepared statement: UNIQUE constraint failed: "
                                           "tokens.key") +
                                "status 1\n"))
        << r.out.substr(r.out.size() - std::min<std::size_t>(r.out.size(), 300));
    std::set<std::string> want = before;
    want.insert(testing_support::sha256Base64(prefix));
    EXPECT_EQ(keysOf(path("t.db")), want);
    Db(path("t.db"))
        .exec("DELETE FROM tokens WHERE key = '" + testing_support::sha256Base64(prefix) + "'");
  }

  // A revocation typed after the log went is not reported done: the token stays stored.
  const std::string out = path("delete.out");
  Running del({"delete", "--db", "t.db", "-t", "-"}, out, dir_.path());
  ASSERT_TRUE(awaitText(out, "Enter invite token: "));
  std::filesystem::remove(path("t.db-wal"));
  del.type("kept\n");
  EXPECT_EQ(del.end(), 1);
  EXPECT_EQ(e2e::readFile(out),
            "Enter invite token: " + e2e::hashLine("kept") +
                e2e::error("Could not delete invite token: Could not commit db statement: "
                           "database file \\\"" +
                           path("t.db-wal") + "\\\" was moved or removed during the run"));
  EXPECT_EQ(keysOf(path("t.db")), before);
}

// A run that only reads still holds the log while other processes commit into it: when its
// store is replaced under it, what the log holds goes into the file it belongs to before the
// run ends, so the replacement keeps its own rows, now and for every later command.
TEST_F(Reliability, AReaderWhoseStoreIsReplacedTakesTheLogWithTheOldFile) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    const char* typed;  // nullptr: the input ends
    std::string last;   // the prompt's last line
  };
  const Case cases[] = {
      {"the input ends", nullptr, e2e::error("Could not read string from command line: EOF")},
      {"a token is typed", "kept\n",
       e2e::error("Could not delete invite token: Could not commit db statement: database "
                  "file \\\"" +
                  path("t.db") + "\\\" was moved or removed during the run")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"t.db", "r.db", "x"})
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path(name) + suffix);
    const auto made = [&](const char* db, const char* bucket, const char* n) {
      return e2e::run(
          {.args = {"new", "--db", db, "-c", "p.yaml", "-b", bucket, "-n", n}, .cwd = dir_.path()});
    };
    ASSERT_EQ(made("r.db", "restored", "3").status, 0);
    const std::set<std::string> restored = keysOf(path("r.db"));
    ASSERT_EQ(made("t.db", "old", "1").status, 0);

    const std::string out = path("prompt.out");
    Running prompt({"delete", "--db", "t.db", "-t", "-"}, out, dir_.path());
    ASSERT_TRUE(awaitText(out, "Enter invite token: "));
    const e2e::Outcome writer = made("t.db", "eu", "300");
    ASSERT_EQ(writer.status, 0);
    ASSERT_EQ(printedTokens(writer.out, true).size(), 300u);
    // The prompt holds the file: the writer's commits stay in the log.
    ASSERT_GT(fs::file_size(path("t.db-wal")), 0u);
    fs::copy_file(path("r.db"), path("x"));
    fs::rename(path("x"), path("t.db"));
    if (c.typed)
      prompt.type(c.typed);
    else
      prompt.closeInput();
    EXPECT_EQ(prompt.end(), 1);
    EXPECT_TRUE(e2e::readFile(out).ends_with(c.last)) << e2e::readFile(out);

    EXPECT_EQ(keysOf(path("t.db")), restored);
    const e2e::Outcome list = e2e::run({.args = {"list", "--db", "t.db"}, .cwd = dir_.path()});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 1 + 3) << list.out;
    const e2e::Outcome later = made("t.db", "later", "2");
    EXPECT_EQ(later.status, 0);
    std::set<std::string> want = restored;
    want.merge(hashesOf(printedTokens(later.out, true)));
    EXPECT_EQ(keysOf(path("t.db")), want);
  }
}

// The store moved away and its name made a symbolic link to it, while several writers run:
// SQLite still reaches the same file through the name, but a later process would name its log
// after the link's target. Each running writer stops at its next commit, and every token it
// confirmed is in the file.
TEST_F(Reliability, ALinkPutInTheStoresPlaceStopsEveryRunningWriter) {
  namespace fs = std::filesystem;
  constexpr int kWriters = 3;
  std::vector<std::string> outs;
  std::vector<pid_t> pids;
  for (int i = 0; i < kWriters; ++i) {
    outs.push_back(path("out" + std::to_string(i)));
    // Few confirmations each: three writers share one write lock, and on a loaded machine the
    // last to start may wait long for its turns.
    pids.push_back(startLongNew(path("t.db"), path("p.yaml"), outs.back(), 10));
    ASSERT_GT(pids.back(), 0);
  }
  for (const std::string& out : outs)
    ASSERT_GE(printedTokens(soFar(out), true).size(), 10u) << soFar(out).substr(0, 600);
  fs::create_hard_link(path("t.db"), path("real.db"));
  fs::create_symlink("real.db", path("l"));
  fs::rename(path("l"), path("t.db"));
  std::set<std::string> confirmed;
  for (int i = 0; i < kWriters; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(endOf(pids[i]), 1);
    const std::string printed = e2e::readFile(outs[i]);
    EXPECT_TRUE(printed.ends_with("Could not commit db statement: database file \\\"" +
                                  path("t.db") + "\\\" " + kMovedLine))
        << printed.substr(printed.size() - std::min<std::size_t>(printed.size(), 300));
    confirmed.merge(hashesOf(printedTokens(printed, true)));
  }
  const std::set<std::string> stored = keysOf(path("real.db"));
  std::size_t lost = 0;
  for (const std::string& hash : confirmed) lost += stored.count(hash) == 0;
  EXPECT_EQ(lost, 0u) << "of " << confirmed.size() << " confirmed";
  EXPECT_EQ(stored.size(), confirmed.size());
}

// A run that ends well after its store moved (a list whose reader was slow) leaves the names
// alone: they may belong to another store by then, whose log holds commits of its own.
TEST_F(Reliability, ARunEndingAfterItsStoreMovedLeavesTheNamesToTheNewStore) {
  namespace fs = std::filesystem;
  {
    Db old(path("t.db"));
    old.exec(
        "PRAGMA journal_mode=WAL; CREATE TABLE tokens (key TEXT PRIMARY KEY NOT NULL, buckets "
        "TEXT NOT NULL); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i "
        "< 3000) INSERT INTO tokens SELECT printf('%044d', i), 'b' FROM n");
  }
  // The list writes more than a pipe holds and waits for its reader, which moves the store
  // (all three names) before it reads on.
  const std::string script =
      "cd \"$1\" && \"$0\" list --db t.db | { IFS= read -r header; "
      "mv t.db m.db && mv t.db-wal m.db-wal && mv t.db-shm m.db-shm && : > moved; "
      "while [ ! -e go ]; do sleep 0.01; done; cat > /dev/null; }; echo \"${PIPESTATUS[0]}\"";
  e2e::Outcome list;
  std::thread reader([&] {
    list = e2e::run("/bin/bash", {.args = {"-c", script, e2e::binary(), dir_.path()}});
  });
  for (int wait = 0; wait < 2000 && !fs::exists(path("moved")); ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(path("moved")));
  // A new store under the old name, held open here so that its log keeps the later commits.
  const auto made = [&](const char* n) {
    const e2e::Outcome r = e2e::run(
        {.args = {"new", "--db", path("t.db"), "-c", path("p.yaml"), "-b", "new", "-n", n}});
    EXPECT_EQ(r.status, 0);
    return hashesOf(printedTokens(r.out, true));
  };
  std::set<std::string> confirmed = made("1");
  Db holder(path("t.db"));
  EXPECT_EQ(holder.column("SELECT count(*) FROM tokens"), std::vector<std::string>{"1"});
  confirmed.merge(made("50"));
  ASSERT_EQ(confirmed.size(), 51u);
  ASSERT_GT(fs::file_size(path("t.db-wal")), 0u);
  dir_.write("go", "");
  reader.join();
  EXPECT_EQ(list.out, "0\n");
  EXPECT_TRUE(fs::exists(path("t.db-wal")));
  EXPECT_TRUE(fs::exists(path("t.db-shm")));
  EXPECT_EQ(keysOf(path("t.db")), confirmed);
  EXPECT_EQ(keysOf(path("m.db")).size(), 3000u);
}

// A line that cannot be written is lost with a notice, the run carries on and its work
// stays done, but the run reports the loss with status 1: a script must not take a missing
// list or missing tokens for success.
TEST_F(Reliability, AFailingStandardOutputLosesLinesAndFailsTheRun) {
  const std::string db = path("o.db");
  const std::string notice = "jsonlog: could not write event: write /dev/stdout: ";
  const e2e::Outcome closed =
      e2e::run({.args = {"new", "--db", db, "-c", path("p.yaml"), "-b", "eu", "-n", "2"},
                .stdoutClosed = true});
  EXPECT_EQ(closed.status, 1);
  std::string want;
  for (int i = 0; i < 1 + 2 * 4; ++i) want += notice + "bad file descriptor\n";
  EXPECT_EQ(closed.err, want);
  EXPECT_EQ(Db(db).column("SELECT count(*) FROM tokens"), std::vector<std::string>{"2"});

  ASSERT_EQ(access("/dev/full", W_OK), 0) << "/dev/full is not writable here";
  const e2e::Outcome full =
      e2e::run({.args = {"delete", "--db", db, "-b", "eu"}, .stdoutPath = "/dev/full"});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, notice + "no space left on device\n");
  EXPECT_EQ(Db(db).column("SELECT count(*) FROM tokens"), std::vector<std::string>{"0"});
  // A fatal line that is lost still ends with status 1.
  const e2e::Outcome fatal = e2e::run({.args = {"list"}, .stdoutPath = "/dev/full"});
  EXPECT_EQ(fatal.status, 1);
  EXPECT_EQ(fatal.err, notice + "no space left on device\n");
  // An empty list that nobody saw is no success either.
  const e2e::Outcome list = e2e::run({.args = {"list", "--db", db}, .stdoutPath = "/dev/full"});
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.err, notice + "no space left on device\n");
}

// A parent may hand over pipes with O_NONBLOCK set. A reader slower than the tool then
// makes a write answer EAGAIN, which is no lost line: every line arrives whole and in order.
TEST_F(Reliability, NonBlockingPipesWithASlowPeerLoseNothing) {
  struct Case {
    std::string keyLength;  // -l 3000 makes lines of 4,000 bytes and more, above the pipe's page
    int tokens;
  };
  for (const Case& c : {Case{"16", 300}, Case{"3000", 20}}) {
    SCOPED_TRACE(c.keyLength);
    const std::string db = path("nb" + c.keyLength + ".db");
    const e2e::Outcome r = e2e::run({.args = {"new", "--db", db, "-c", path("p.yaml"), "-b", "eu",
                                              "-n", std::to_string(c.tokens), "-l", c.keyLength},
                                     .nonBlocking = true,
                                     .pause = std::chrono::milliseconds(1)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.substr(0, 200), "");
    // The warning, then four whole lines per token: hash, token, invite code, insert.
    std::istringstream lines(r.out);
    std::string line;
    std::vector<std::string> kinds;
    while (std::getline(lines, line)) {
      EXPECT_TRUE(line.starts_with("{\"level\":\"") && line.ends_with("\"}")) << line.substr(0, 80);
      kinds.push_back(line.substr(0, line.find(' ')));
    }
    ASSERT_EQ(kinds.size(), std::size_t(1 + 4 * c.tokens));
    for (int i = 0; i < c.tokens; ++i) {
      EXPECT_EQ(kinds[1 + 4 * i], "{\"level\":\"debug\",\"message\":\"SHA265");
      EXPECT_EQ(kinds[2 + 4 * i], "{\"level\":\"info\",\"message\":\"Generated");
      EXPECT_EQ(kinds[3 + 4 * i], "{\"level\":\"info\",\"message\":\"Invite");
      EXPECT_EQ(kinds[4 + 4 * i], "{\"level\":\"debug\",\"message\":\"Successfully");
    }
    std::set<std::string> printed;
    for (const std::string& token : printedTokens(r.out, true))
      printed.insert(testing_support::sha256Base64(token));
    const std::vector<std::string> keys = Db(db).column("SELECT key FROM tokens");
    EXPECT_EQ(printed.size(), std::size_t(c.tokens));
    EXPECT_EQ(printed, std::set<std::string>(keys.begin(), keys.end()));
  }

  // The typed token arrives after the prompt has waited on an empty input.
  const e2e::Outcome typed = e2e::run({.args = {"delete", "--db", path("nb16.db"), "-t", "-"},
                                       .input = "abc\n",
                                       .nonBlocking = true,
                                       .pause = std::chrono::milliseconds(200)});
  EXPECT_EQ(typed.status, 0);
  EXPECT_EQ(typed.err, "");
  EXPECT_EQ(typed.out,
            "Enter invite token: "
            "{\"level\":\"debug\",\"message\":\"SHA265 hashed and base64 encoded invite token "
            "(saved in db): ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=\"}\n"
            "{\"level\":\"info\",\"message\":\"Successfully deleted 0 invite token(s) with "
            "token \\\"abc\\\"\"}\n");
}

// Two lists into one slow, non-blocking pipe: every line arrives whole, never mixed with a
// piece of the other's, and each list's lines stay in their order.
TEST_F(Reliability, ListsSharingAPipeNeverMixTheirLines) {
  const std::string db = path("s.db");
  {
    Db conn(db);
    conn.exec(
        "CREATE TABLE tokens (key TEXT PRIMARY KEY NOT NULL, buckets TEXT NOT NULL);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO tokens SELECT printf('%044d', i), 'bucket-' || i FROM n");
  }
  const std::string script = "\"$0\" list --db \"$1\" & \"$0\" list --db \"$1\" & wait";
  const e2e::Outcome r = e2e::run("/bin/bash", {.args = {"-c", script, e2e::binary(), db},
                                                .nonBlocking = true,
                                                .pause = std::chrono::milliseconds(1)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string header = "{\"level\":\"info\",\"message\":\"" + std::string(39, ' ') +
                             "invite token (hashed) buckets\"}";
  int headers = 0, rows = 0;
  std::istringstream lines(r.out);
  std::string line;
  std::vector<int> next(2, 1);  // the row each of the two lists is at
  while (std::getline(lines, line)) {
    if (line == header) {
      ++headers;
      continue;
    }
    // Each row is the one after the last of one of the two lists.
    char want[128];
    bool matched = false;
    for (int& n : next) {
      std::snprintf(want, sizeof want,
                    "{\"level\":\"info\",\"message\":\"                %044d bucket-%d\"}", n, n);
      if (line == want) {
        ++n;
        matched = true;
        break;
      }
    }
    EXPECT_TRUE(matched) << line.substr(0, 120);
    if (!matched) break;
    ++rows;
  }
  EXPECT_EQ(headers, 2);
  EXPECT_EQ(rows, 6000);
}

TEST_F(Reliability, ABrokenPipeEndsTheProcessEvenWhenTheParentIgnoresSigpipe) {
  const std::string db = path("p.db");
  {
    Db conn(db);
    conn.exec(
        "CREATE TABLE tokens (key TEXT PRIMARY KEY NOT NULL, buckets TEXT NOT NULL);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
        "INSERT INTO tokens SELECT 'key' || i, 'b' FROM n");
  }
  ASSERT_EQ(Db(db).column("SELECT count(*) FROM tokens"), std::vector<std::string>{"50000"});
  const std::string script =
      "trap '' PIPE; \"$0\" list --db \"$1\" | head -n 1; echo \"${PIPESTATUS[0]}\" >&2";
  const e2e::Outcome r = e2e::run("/bin/bash", {.args = {"-c", script, e2e::binary(), db}});
  EXPECT_EQ(r.out, "{\"level\":\"info\",\"message\":\"" + std::string(39, ' ') +
                       "invite token (hashed) buckets\"}\n");
  EXPECT_EQ(r.err, "141\n");  // 128 + SIGPIPE
}

// Runs the tool as an unprivileged user, so that permission bits apply even under root.
e2e::Outcome runAsNobody(std::vector<std::string> args) {
  std::vector<std::string> full{"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                e2e::binary()};
  full.insert(full.end(), args.begin(), args.end());
  return e2e::run("/usr/bin/setpriv", {.args = full});
}

TEST_F(Reliability, FilesItMayNotWrite) {
  if (geteuid() != 0) QV_SKIP_UNLESS_CI("needs root to run the tool as another user");
  if (access("/usr/bin/setpriv", X_OK) != 0) QV_SKIP_UNLESS_CI("setpriv is not installed");
  chmod(dir_.path().c_str(), 0755);
  const std::string db = path("r.db");
  ASSERT_EQ(e2e::run({.args = {"new", "--db", db, "-c", path("p.yaml"), "-b", "eu"}}).status, 0);
  chmod(path("p.yaml").c_str(), 0644);

  // A file that may be read but not written, in a directory the user may not write.
  chmod(db.c_str(), 0644);
  const e2e::Outcome n = runAsNobody({"new", "--db", db, "-c", path("p.yaml"), "-b", "eu"});
  EXPECT_EQ(n.status, 1);
  EXPECT_TRUE(n.out.find("\"level\":\"error\",\"message\":\"Could not open database: Error "
                         "creating tokens table: ") != std::string::npos ||
              n.out.find("\"level\":\"error\",\"message\":\"Could not insert invite token: ") !=
                  std::string::npos)
      << n.out;

  // A file that may not even be read.
  chmod(db.c_str(), 0600);
  const e2e::Outcome l = runAsNobody({"list", "--db", db});
  EXPECT_EQ(l.out,
            "{\"level\":\"error\",\"message\":\"Could not open database: Error creating tokens "
            "table: unable to open database file: permission denied\"}\n");
  EXPECT_EQ(l.status, 1);

  // A new file in a directory the user may not write. SQLite, refused the creation, retries
  // read-only and records the errno of that last attempt.
  const e2e::Outcome c = runAsNobody({"list", "--db", path("new.db")});
  EXPECT_EQ(c.out,
            "{\"level\":\"error\",\"message\":\"Could not open database: Error creating tokens "
            "table: unable to open database file: no such file or directory\"}\n");
  EXPECT_FALSE(std::filesystem::exists(path("new.db")));
  EXPECT_EQ(Db(db).column("SELECT count(*) FROM tokens"), std::vector<std::string>{"1"});
}

TEST_F(Reliability, AFullFileSystemGivesAFatalLineAndKeepsCommittedTokens) {
  const std::string mnt = path("mnt");
  std::filesystem::create_directory(mnt);
  // A private, small tmpfs in a user and mount namespace: no privileges needed where user
  // namespaces are allowed.
  const std::string script =
      "mount -t tmpfs -o size=512k tmpfs \"$1\" || exit 99\n"
      "\"$0\" new --db \"$1/f.db\" -c \"$2\" -b eu -n 5 > \"$3/first\" || exit 98\n"
      "dd if=/dev/zero of=\"$1/fill\" bs=4k 2>/dev/null\n"
      "\"$0\" new --db \"$1/f.db\" -c \"$2\" -b eu -n 100000 > \"$3/second\"; echo \"new:$?\"\n"
      "tail -n 1 \"$3/second\"\n"
      "rm \"$1/fill\"\n"
      "\"$0\" list --db \"$1/f.db\" | wc -l\n";
  const e2e::Outcome r = e2e::run(
      "/usr/bin/unshare",
      {.args = {"-rm", "/bin/sh", "-c", script, e2e::binary(), mnt, path("p.yaml"), dir_.path()}});
  if (r.status == 99 || r.err.find("unshare") != std::string::npos)
    QV_SKIP_UNLESS_CI("cannot mount a private tmpfs here: " << r.err);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string status, last, count;
  std::getline(lines, status);
  std::getline(lines, last);
  std::getline(lines, count);
  EXPECT_EQ(status, "new:1");
  EXPECT_TRUE(last.starts_with("{\"level\":\"error\",\"message\":\"Could not ")) << last;
  // Where the space runs out decides which step fails: the log's shared memory at the open,
  // or a page of the log at an insert.
  EXPECT_TRUE(last.find("no space left on device") != std::string::npos ||
              last.find("database or disk is full") != std::string::npos)
      << last;
  EXPECT_GE(std::stoi(count), 1 + 5);
}

}  // namespace

namespace limits {

// Runs a bash script with the tool as $0 and `args` as $1, $2, ...
e2e::Outcome shell(const std::string& script, std::vector<std::string> args,
                   std::map<std::string, std::string> env = {}) {
  std::vector<std::string> words{"-c", script, e2e::binary()};
  words.insert(words.end(), args.begin(), args.end());
  return e2e::run("/bin/bash", {.args = std::move(words), .env = std::move(env)});
}

const std::string kWarn =
    "{\"level\":\"warn\",\"message\":\"Please keep in mind that invite tokens are saved as hash "
    "and can only printed once!\"}\n";

TEST_F(Reliability, TheParameterFileIsReadUpToOneMebibyte) {
  const std::string db = path("v.db");
  dir_.write("big.yaml", std::string(1 << 20, '#') + "\n");
  dir_.write("full.yaml", "#" + std::string((1 << 20) - 2, ' ') + "\n");
  struct Case {
    std::string file;
    std::string fatal;  // empty: read and decoded
  };
  const Case cases[] = {
      {"/dev/zero", "read /dev/zero: file is larger than 1048576 bytes"},
      {path("big.yaml"), "read " + path("big.yaml") + ": file is larger than 1048576 bytes"},
      {path("full.yaml"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const e2e::Outcome r =
        e2e::run({.args = {"new", "--db", db, "-c", c.file, "-b", "x", "-n", "0"}});
    if (c.fatal.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, kWarn);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, kWarn +
                           "{\"level\":\"error\",\"message\":\"Could not read invite code "
                           "parameters from file: " +
                           c.fatal + "\"}\n");
    }
  }
  // A FIFO whose writer never stops is read no further either.
  const e2e::Outcome fifo = shell(
      "mkfifo \"$2\" && { yes '#' > \"$2\" 2>/dev/null & } && "
      "\"$0\" new --db \"$1\" -c \"$2\" -b x -n 0; s=$?; kill %1; exit $s",
      {db, path("fifo")});
  EXPECT_EQ(fifo.status, 1);
  EXPECT_EQ(fifo.out, kWarn +
                          "{\"level\":\"error\",\"message\":\"Could not read invite code "
                          "parameters from file: read " +
                          path("fifo") + ": file is larger than 1048576 bytes\"}\n");
}

TEST_F(Reliability, TheTypedTokenIsReadUpToABound) {
  ASSERT_EQ(e2e::run({.args = {"list", "--db", path("t.db")}}).status, 0);
  const e2e::Outcome r = shell("exec \"$0\" delete --db \"$1\" -t - < /dev/zero", {path("t.db")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Enter invite token: {\"level\":\"error\",\"message\":\"Could not read string from "
            "command line: line is longer than 2097152 bytes\"}\n");
  // The longest token new makes, with white space around it, is still read.
  const std::string token = "dravonik_" + std::string(1398104, 'A');
  const e2e::Outcome longest = e2e::run(
      {.args = {"delete", "--db", path("t.db"), "-t", "-"}, .input = "  " + token + " \r\n"});
  EXPECT_EQ(longest.status, 0) << longest.out.substr(0, 300);
  EXPECT_NE(longest.out.find(testing_support::sha256Base64(token)), std::string::npos);
}

TEST_F(Reliability, AFileSizeLimitGivesAFatalLineAndKeepsEveryConfirmedToken) {
  const std::string db = path("f.db");
  const e2e::Outcome r = shell("ulimit -f 40; exec \"$0\" new --db \"$1\" -c \"$2\" -b x -n 5000",
                               {db, path("p.yaml")});
  ASSERT_EQ(r.status, 1) << r.err;
  ASSERT_EQ(r.signal, 0);
  const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
  EXPECT_TRUE(
      last.starts_with("{\"level\":\"error\",\"message\":\"Could not insert invite token: "))
      << last;
  const std::vector<std::string> confirmed = printedTokens(r.out, true);
  EXPECT_FALSE(confirmed.empty());
  EXPECT_EQ(Db(db).column("SELECT count(*) FROM tokens"),
            std::vector<std::string>{std::to_string(confirmed.size())});
  for (const std::string& token : confirmed)
    EXPECT_EQ(Db(db).column("SELECT count(*) FROM tokens WHERE key = '" +
                            testing_support::sha256Base64(token) + "'"),
              std::vector<std::string>{"1"});
}

// A process that holds plain tokens leaves no core dump when it aborts, whatever core limit
// it inherits: not in the middle of new, not at delete's prompt.
TEST_F(Reliability, AnAbortLeavesNoCoreDumpOfTheTokens) {
  const std::string pattern = e2e::readFile("/proc/sys/kernel/core_pattern");
  if (pattern.starts_with("|"))
    QV_SKIP_UNLESS_CI("core dumps go to a handler here, where this test cannot look: " + pattern);
  dir_.write("p.yaml", e2e::readFile(e2e::exampleParameterFile()));
  const e2e::Outcome r = shell(R"(cd "$1" && ulimit -c unlimited || exit 9
    # A process that does not refuse dumps leaves one here: the system writes them.
    sh -c 'kill -ABRT $$'
    ls | grep -q '^core' && echo "a core of sh"
    rm -f core*
    wait_for() { for _ in $(seq 1000); do grep -q "$1" "$2" 2>/dev/null && return; sleep 0.01; done; }
    "$0" new --db t.db -c p.yaml -b eu -n 1000000 > new.out & pid=$!
    wait_for Successfully new.out; kill -ABRT $pid; wait $pid; echo "new: $?"
    mkfifo typed; "$0" delete --db t.db -t - < typed > delete.out & pid=$!
    exec 3> typed
    wait_for 'Enter invite token' delete.out; kill -ABRT $pid; wait $pid; echo "delete: $?"
    exec 3>&-
    ls | grep '^core' || echo "no core")",
                               {dir_.path()});
  if (r.out.find("a core of sh") == std::string::npos)
    QV_SKIP_UNLESS_CI("this system wrote no core dump for a process that allows one: " + r.out);
  EXPECT_EQ(r.out, "a core of sh\nnew: 134\ndelete: 134\nno core\n");
}

TEST_F(Reliability, NoCryptoConfigurationIsLoadedFromTheEnvironment) {
  // A configuration that names a provider module: loading it would fail, or load foreign code.
  dir_.write("evil.cnf",
             "openssl_conf = init\n[init]\nproviders = providers\n[providers]\nevil = evil\n"
             "[evil]\nmodule = " +
                 path("evil.so") + "\nactivate = 1\n");
  const std::map<std::string, std::string> env{{"OPENSSL_CONF", path("evil.cnf")}};
  const std::string hashLine =
      "{\"level\":\"debug\",\"message\":\"SHA265 hashed and base64 encoded invite token (saved "
      "in db): ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=\"}\n";
  const e2e::Outcome made = e2e::run({.args = {"new", "--db", path("c.db"), "-c", path("p.yaml"),
                                               "-b", "x", "-p", "abc", "-l", "0"},
                                      .env = env});
  EXPECT_EQ(made.status, 0) << made.out;
  EXPECT_EQ(made.out.substr(kWarn.size(), hashLine.size()), hashLine);
  const e2e::Outcome deleted =
      e2e::run({.args = {"delete", "--db", path("c.db"), "-t", "abc"}, .env = env});
  EXPECT_EQ(deleted.status, 0);
  EXPECT_EQ(deleted.out, hashLine +
                             "{\"level\":\"info\",\"message\":\"Successfully deleted 1 invite "
                             "token(s) with token \\\"abc\\\"\"}\n");
}

TEST_F(Reliability, RunningOutOfMemoryEndsWithALineNotAnAbort) {
#ifdef QUORVANE_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime reserves terabytes of address space, so no address "
                  "space limit can be set; the plain build runs this test";
#endif
  const std::string db = path("big.db");
  Db(db).exec(
      "CREATE TABLE tokens (key TEXT PRIMARY KEY NOT NULL, buckets TEXT NOT NULL);"
      "INSERT INTO tokens VALUES ('k', printf('%.*c', 64000000, 'b'))");
  for (const char* limit : {"100000", "150000", "250000"}) {
    SCOPED_TRACE(limit);
    const e2e::Outcome r = shell("ulimit -v \"$2\"; exec \"$0\" list --db \"$1\"", {db, limit});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.signal, 0);
    // Either reading the table fails (its step's fatal line, no header), or the row's line
    // is lost (a notice) or the printing step fails (an error line).
    const bool read = r.out ==
                      "{\"level\":\"error\",\"message\":\"Could not get invite tokens from db: "
                      "Could not read from database: out of memory\"}\n";
    const bool notice = r.err == "jsonlog: could not write event: out of memory\n";
    const bool fatal = r.out.ends_with("{\"level\":\"error\",\"message\":\"out of memory\"}\n");
    EXPECT_TRUE(read || notice || fatal) << r.err << r.out.substr(0, 200);
  }
}

}  // namespace limits
