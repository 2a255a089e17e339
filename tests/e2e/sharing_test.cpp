// Several processes writing one store while its names change under them, nothing killed: a
// process that opens the name afterwards must not join the log of another file, nor keep a
// second log of the same file, so that every token a run confirmed stays in the file it went
// into and every file stays whole.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "digest.h"
#include "e2e/db.h"
#include "e2e/lines.h"
#include "e2e/run.h"
#include "tempdir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using e2e::Db;

std::string lastLine(const std::string& out) {
  if (out.empty()) return "";
  const auto from = out.rfind('\n', out.size() - 2);
  return out.substr(from == std::string::npos ? 0 : from + 1);
}

// `delete -t -` waiting at its prompt: it holds the store open, with its log and index, until
// its standard input ends.
class Prompt {
 public:
  Prompt(const std::string& db, const std::string& out) {
    int in[2];
    if (pipe(in) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    std::vector<char*> argv;
    for (const char* word : {"quorvane", "delete", "--db", db.c_str(), "-t", "-"})
      argv.push_back(const_cast<char*>(word));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, e2e::binary().c_str(), &actions, nullptr, argv.data(), environ) != 0)
      ADD_FAILURE() << "cannot start " << e2e::binary();
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    input_ = in[1];
    for (int wait = 0; wait < 4000; ++wait) {
      std::ifstream written(out);
      if (std::string(std::istreambuf_iterator<char>(written), {}) == "Enter invite token: ")
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no prompt";
  }
  ~Prompt() { end(); }
  Prompt(const Prompt&) = delete;
  Prompt& operator=(const Prompt&) = delete;

  // Ends its input and waits for it to leave.
  void end() {
    if (input_ >= 0) close(input_);
    input_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Attempt {
  e2e::Outcome outcome;
  bool afterChange = false;  // started once the names had changed
};

class Sharing : public testing::Test {
 protected:
  void SetUp() override {
    dir_.write("p.yaml", e2e::readFile(e2e::exampleParameterFile()));
    // SQLite names its files by their real path: the lines name them so.
    real_ = fs::canonical(dir_.path()).string();
  }
  std::string path(const std::string& name) const { return real_ + "/" + name; }

  // A store of its own under `name`, with `n` tokens in bucket `bucket`; its keys.
  std::set<std::string> makeStore(const std::string& name, const std::string& bucket, int n) {
    const e2e::Outcome made = e2e::run({.args = {"new", "--db", path(name), "-c", path("p.yaml"),
                                                 "-b", bucket, "-n", std::to_string(n)}});
    EXPECT_EQ(made.status, 0) << made.out;
    const std::vector<std::string> keys = Db(path(name)).column("SELECT key FROM tokens");
    return {keys.begin(), keys.end()};
  }

  // `writers` processes loop `new -n 200` on t.db; once each has finished a run, `change`
  // renames the names under them, and each goes on until two of its runs begun after the
  // change have succeeded.
  std::vector<Attempt> writeWhile(int writers, const std::function<void()>& change) {
    std::mutex mutex;
    std::vector<Attempt> runs;
    std::atomic<int> finishedBefore = 0;
    std::atomic<bool> changed = false;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        int succeededAfter = 0;
        bool counted = false;
        // Bounded, so that a store that never takes writers again fails the test instead of
        // hanging it.
        for (int i = 0; i < 200 && succeededAfter < 2; ++i) {
          const bool after = changed;
          Attempt run{e2e::run({.args = {"new", "--db", path("t.db"), "-c", path("p.yaml"), "-b",
                                         "w" + std::to_string(w), "-n", "200"}}),
                      after};
          if (after && run.outcome.status == 0) ++succeededAfter;
          if (!counted) {
            counted = true;
            ++finishedBefore;
          }
          const std::lock_guard lock(mutex);
          runs.push_back(std::move(run));
        }
      });
    }
    while (finishedBefore < writers) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    change();
    changed = true;
    for (auto& t : threads) t.join();
    return runs;
  }

  // Checks every run's outcome and that each confirmed token is in one of the files it may
  // have gone into: `before` for runs begun before the change, `after` for the others. Every
  // file is whole, and no key is in two files.
  void expectNothingLost(const std::vector<Attempt>& runs, const std::vector<std::string>& before,
                         const std::vector<std::string>& after) {
    std::map<std::string, std::set<std::string>> keysOf;
    for (const std::string& name : before) keysOf[name];
    for (const std::string& name : after) keysOf[name];
    for (auto& [name, keys] : keysOf) {
      SCOPED_TRACE(name);
      Db file(path(name));
      EXPECT_EQ(file.column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
      for (const std::string& key : file.column("SELECT key FROM tokens")) keys.insert(key);
    }
    std::map<std::string, std::string> fileOfKey;
    for (const auto& [name, keys] : keysOf)
      for (const std::string& key : keys) {
        const auto [at, fresh] = fileOfKey.emplace(key, name);
        EXPECT_TRUE(fresh) << key << " is in " << at->second << " and in " << name;
      }

    const std::set<std::string> refusals = {
        e2e::error("Could not open database: Error creating tokens table: database file \\\"" +
                   path("t.db") + "\\\" was moved or replaced while other processes use its log"),
        e2e::error("Could not open database: Error creating tokens table: database file \\\"" +
                   path("real.db") +
                   "\\\" is in use under another name, with a log this process would not see"),
    };
    std::size_t confirmed = 0, lost = 0, refused = 0, lostRace = 0;
    for (const Attempt& run : runs) {
      const e2e::Outcome& o = run.outcome;
      EXPECT_EQ(o.err, "");
      if (o.status == 1 && refusals.count(o.out)) {
        ++refused;
        continue;
      }
      // SQLite removes a log that it finds beside a file without pages: processes that open
      // such a file at once race for the removal, and the ones that lose fail their open with
      // this line, having written nothing. A run of the old file may leave its emptied log
      // behind, so it happens to the new store now and then.
      if (o.status == 1 &&
          o.out == e2e::error("Could not open database: Error creating tokens table: disk I/O "
                              "error: no such file or directory")) {
        ++lostRace;
        continue;
      }
      // A run that was under way when its names changed may fail at its next commit.
      if (o.status != 0) {
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(lastLine(o.out).ends_with("was moved or removed during the run\"}\n"))
            << lastLine(o.out);
        EXPECT_FALSE(run.afterChange) << lastLine(o.out);
      }
      for (const std::string& token : e2e::printedTokens(o.out, true)) {
        ++confirmed;
        const auto at = fileOfKey.find(testing_support::sha256Base64(token));
        const std::vector<std::string>& allowed = run.afterChange ? after : before;
        if (at == fileOfKey.end() ||
            std::find(allowed.begin(), allowed.end(), at->second) == allowed.end())
          ++lost;
      }
    }
    EXPECT_EQ(lost, 0u) << "confirmed " << confirmed << ", lost " << lost << ", runs "
                        << runs.size() << ", refused " << refused
                        << ", lost the race for an empty log " << lostRace;
    EXPECT_GT(confirmed, 0u);
  }

  testing_support::TempDir dir_;
  std::string real_;
};

// While a process of the old file holds its log, a command on the name is refused before it
// reads or writes anything; once that process is gone, the name works again.
TEST_F(Sharing, ACommandOnANameWhoseLogServesAnotherFileIsRefusedAndWritesNothing) {
  const std::string movedLine =
      "Could not open database: Error creating tokens table: database file \\\"" + path("t.db") +
      "\\\" was moved or replaced while other processes use its log";
  const std::string linkedLine =
      "Could not open database: Error creating tokens table: database file \\\"" + path("real.db") +
      "\\\" is in use under another name, with a log this process would not see";
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> change;
    std::string line;   // the one line of each refused command
    bool createsEmpty;  // the name had no file: the open leaves the empty one SQLite makes
  };
  const Case cases[] = {
      {"renamed away", [](const std::string& d) { fs::rename(d + "/t.db", d + "/moved.db"); },
       movedLine, true},
      {"another store renamed over it",
       [](const std::string& d) { fs::rename(d + "/r.db", d + "/t.db"); }, movedLine, false},
      {"its name a symbolic link to a second name",
       [](const std::string& d) {
         fs::create_hard_link(d + "/t.db", d + "/real.db");
         fs::create_symlink("real.db", d + "/l");
         fs::rename(d + "/l", d + "/t.db");
       },
       linkedLine, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"t.db", "r.db", "moved.db", "real.db", "l"})
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path(name) + suffix);
    makeStore("t.db", "own", 3);
    makeStore("r.db", "replacement", 3);
    Prompt prompt(path("t.db"), path("prompt.out"));
    c.change(real_);
    const auto snapshot = [&] {
      std::map<std::string, std::string> files;
      for (const auto& entry : fs::directory_iterator(real_))
        if (entry.path().filename() != "prompt.out")
          files[entry.path().filename().string()] =
              entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string()
                                 : bytesOf(entry.path().string());
      return files;
    };
    const std::map<std::string, std::string> before = snapshot();
    const std::vector<std::vector<std::string>> commands = {
        {"list", "--db", path("t.db")},
        {"new", "--db", path("t.db"), "-c", path("p.yaml"), "-b", "eu", "-n", "2"},
        {"delete-all", "--db", path("t.db")},
    };
    for (const auto& args : commands) {
      SCOPED_TRACE(args[0]);
      const e2e::Outcome o = e2e::run({.args = args});
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, e2e::error(c.line));
      EXPECT_EQ(o.err, "");
    }
    std::map<std::string, std::string> want = before;
    if (c.createsEmpty) want.emplace("t.db", "");
    EXPECT_EQ(snapshot(), want);

    prompt.end();
    const e2e::Outcome later = e2e::run({.args = {"list", "--db", path("t.db")}});
    EXPECT_EQ(later.status, 0) << later.out;
  }
}

// 8 writers; the store is renamed: runs under way go on into moved.db, a run that opens t.db
// afterwards is refused while they do, then makes a new store.
TEST_F(Sharing, AStoreRenamedUnderEightWritersKeepsEveryConfirmedToken) {
  const std::set<std::string> own = makeStore("t.db", "own", 3);
  const std::vector<Attempt> runs =
      writeWhile(8, [&] { fs::rename(path("t.db"), path("moved.db")); });
  expectNothingLost(runs, {"moved.db", "t.db"}, {"t.db"});
  const std::vector<std::string> kept = Db(path("moved.db")).column("SELECT key FROM tokens");
  for (const std::string& key : own)
    EXPECT_NE(std::find(kept.begin(), kept.end(), key), kept.end()) << key;
}

// 3 writers; another store takes the name t.db, by a rename over it or as a second name of
// that store. The test keeps the first store reachable as keep.db to find its tokens there.
TEST_F(Sharing, AStoreReplacedUnderThreeWritersKeepsBothStoresWhole) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> replace;
  };
  const Case cases[] = {
      {"renamed over", [](const std::string& d) { fs::rename(d + "/r.db", d + "/t.db"); }},
      {"hard link renamed over",
       [](const std::string& d) {
         fs::create_hard_link(d + "/r.db", d + "/x");
         fs::rename(d + "/x", d + "/t.db");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"t.db", "r.db", "keep.db", "x"})
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path(name) + suffix);
    makeStore("t.db", "first", 3);
    const std::set<std::string> replacement = makeStore("r.db", "replacement", 3);
    fs::create_hard_link(path("t.db"), path("keep.db"));
    const std::vector<Attempt> runs = writeWhile(3, [&] { c.replace(real_); });
    expectNothingLost(runs, {"keep.db", "t.db"}, {"t.db"});
    const std::vector<std::string> now = Db(path("t.db")).column("SELECT key FROM tokens");
    for (const std::string& key : replacement)
      EXPECT_NE(std::find(now.begin(), now.end(), key), now.end()) << key;
  }
}

// 3 writers; the store gets a second name and t.db becomes a symbolic link to it. SQLite
// names the file by the link's target, with a log beside that name: a run that opens t.db is
// refused while the runs under way write the log beside the old name.
TEST_F(Sharing, AStoreWhoseNameBecomesALinkToItKeepsOneLog) {
  makeStore("t.db", "own", 3);
  const std::vector<Attempt> runs = writeWhile(3, [&] {
    fs::create_hard_link(path("t.db"), path("real.db"));
    fs::create_symlink("real.db", path("l"));
    fs::rename(path("l"), path("t.db"));
  });
  expectNothingLost(runs, {"real.db"}, {"real.db"});
  EXPECT_TRUE(fs::is_symlink(path("t.db")));
}

}  // namespace
