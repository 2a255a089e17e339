// Whether a connection's files still have their names, watched both ways.
#include "sql/files.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "tempdir.h"

namespace sql {
namespace {

namespace fs = std::filesystem;

// Runs a watch on a WAL database's three names against real changes on disk, and checks which of
// them it reports gone. SetUp builds a fresh database in a/b of a temporary directory and leaves
// its connection open in db, which the tests hand to FileWatch::start before they touch a name.
// Each later check answers with a mask of the names lost since then. The in-memory test opens its
// own connection, as it has no files to set up.
class FileWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.file("a/b"));
    ASSERT_EQ(sqlite3_open(path("t.db").c_str(), &db), SQLITE_OK);
    // A read after the switch makes the log and the index.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); SELECT * FROM t",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The log and index cases remove or rename these files, so they must exist before a watch
    // starts.
    ASSERT_TRUE(fs::exists(path("t.db-wal")) && fs::exists(path("t.db-shm")));
  }
  void TearDown() override { sqlite3_close(db); }

  // A name in the database's directory, a/b.
  std::string path(const std::string& name) const { return dir.file("a/b/" + name); }

  testing_support::TempDir dir;
  sqlite3* db = nullptr;
};

TEST_F(FileWatchTest, TellsWhichNameWentAndKeepsTellingIt) {
  using enum FileWatch::Gone;
  struct Case {
    const char* what;
    std::function<void()> act;
    unsigned gone;
  };
  const auto write = [](const std::string& p) { std::fclose(std::fopen(p.c_str(), "w")); };
  const Case cases[] = {
      {"nothing", [] {}, none},
      {"a sibling made, renamed and removed, and a journal",
       [&] {
         write(path("t.db2"));
         fs::rename(path("t.db2"), path("t.db3"));
         fs::remove(path("t.db3"));
         write(path("t.db-journal"));
         fs::remove(path("t.db-journal"));
       },
       none},
      {"renamed", [&] { fs::rename(path("t.db"), path("m.db")); }, file},
      {"replaced",
       [&] {
         // The name t.db exists again afterwards but leads to another file, so a test for mere
         // existence would miss this.
         write(path("other.db"));
         fs::rename(path("other.db"), path("t.db"));
       },
       file},
      {"removed", [&] { fs::remove(path("t.db")); }, file},
      {"log removed", [&] { fs::remove(path("t.db-wal")); }, log},
      {"log replaced",
       [&] {
         // The copy has the same bytes as the log, so only the identity of the file tells them
         // apart.
         fs::copy_file(path("t.db-wal"), path("copy"));
         fs::rename(path("copy"), path("t.db-wal"));
       },
       log},
      {"index removed", [&] { fs::remove(path("t.db-shm")); }, index},
      {"all three renamed",
       [&] {
         for (const char* suffix : {"", "-wal", "-shm"})
           fs::rename(path(std::string("t.db") + suffix), path(std::string("m.db") + suffix));
       },
       file | log | index},
      {"its directory renamed", [&] { fs::rename(dir.file("a/b"), dir.file("a/c")); }, file},
      {"a directory above renamed", [&] { fs::rename(dir.file("a"), dir.file("z")); }, file},
      {"its directory replaced",
       [&] {
         // All three names move with the directory, yet the expected answer is file alone, unlike
         // the case that renames each of them.
         fs::rename(dir.file("a/b"), dir.file("a/c"));
         fs::create_directory(dir.file("a/b"));
       },
       file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture is rebuilt by hand for each case. The connection closes before its files are
    // deleted, and z goes too because one case renames a to it.
    TearDown();
    fs::remove_all(dir.file("a"));
    fs::remove_all(dir.file("z"));
    SetUp();
    FileWatch watch = FileWatch::start(db);
    EXPECT_EQ(watch.check(), none);
    c.act();
    EXPECT_EQ(watch.check(), c.gone);
    // A second check with no change in between must repeat the answer, so a loss is not reported
    // just once.
    EXPECT_EQ(watch.check(), c.gone);
  }
}

// A name that goes in the same instant as another change in the directory, whose times
// then stay as they were, is still seen.
TEST_F(FileWatchTest, ChangesInQuickSuccessionAreAllSeen) {
  FileWatch watch = FileWatch::start(db);
  for (int round = 0; round < 50; ++round) {
    const std::string sibling = path("s" + std::to_string(round));
    std::fclose(std::fopen(sibling.c_str(), "w"));
    ASSERT_EQ(watch.check(), FileWatch::none);
  }
  fs::remove(path("t.db-wal"));
  EXPECT_EQ(watch.check(), FileWatch::log);
}

TEST_F(FileWatchTest, NamesTheFirstNameThatWent) {
  FileWatch watch = FileWatch::start(db);
  // With several bits set, the order file, log, index decides: log and index together give the
  // -wal path.
  EXPECT_EQ(watch.pathOf(FileWatch::file | FileWatch::index), path("t.db"));
  EXPECT_EQ(watch.pathOf(FileWatch::log | FileWatch::index), path("t.db-wal"));
  EXPECT_EQ(watch.pathOf(FileWatch::index), path("t.db-shm"));
}

TEST(FileWatch, AnInMemoryDatabaseIsNotWatched) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  FileWatch watch = FileWatch::start(db);
  EXPECT_EQ(watch.check(), FileWatch::none);
  sqlite3_close(db);
}

}  // namespace
}  // namespace sql
