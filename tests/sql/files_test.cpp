// Whether a connection's files still have their names, watched both ways.
#include "sql/files.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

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
         write(path("other.db"));
         fs::rename(path("other.db"), path("t.db"));
       },
       file},
      {"removed", [&] { fs::remove(path("t.db")); }, file},
      {"log removed", [&] { fs::remove(path("t.db-wal")); }, log},
      {"log replaced",
       [&] {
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
      // The file's own inode is still reached, but a new process would name its log after
      // the link's target.
      {"a symbolic link to the file put in its place",
       [&] {
         fs::create_hard_link(path("t.db"), path("real.db"));
         fs::create_symlink("real.db", path("l"));
         fs::rename(path("l"), path("t.db"));
       },
       file},
      {"a symbolic link to the log put in its place",
       [&] {
         fs::rename(path("t.db-wal"), path("real.db-wal"));
         fs::create_symlink("real.db-wal", path("t.db-wal"));
       },
       log},
      {"its directory replaced by a link to it",
       [&] {
         fs::rename(dir.file("a/b"), dir.file("a/c"));
         fs::create_directory_symlink("c", dir.file("a/b"));
       },
       file},
      {"its directory renamed", [&] { fs::rename(dir.file("a/b"), dir.file("a/c")); }, file},
      {"a directory above renamed", [&] { fs::rename(dir.file("a"), dir.file("z")); }, file},
      {"its directory replaced",
       [&] {
         fs::rename(dir.file("a/b"), dir.file("a/c"));
         fs::create_directory(dir.file("a/b"));
       },
       file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    fs::remove_all(dir.file("a"));
    fs::remove_all(dir.file("z"));
    SetUp();
    FileWatch watch = FileWatch::start(db);
    EXPECT_EQ(watch.check(), none);
    c.act();
    EXPECT_EQ(watch.check(), c.gone);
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

// The log and the index that the open made are the files watched, even before any commit.
TEST_F(FileWatchTest, TheNamesAreTakenAtTheStart) {
  for (const char* suffix : {"-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    TearDown();
    fs::remove_all(dir.file("a"));
    SetUp();
    FileWatch watch = FileWatch::start(db);
    fs::remove(path(std::string("t.db") + suffix));
    EXPECT_EQ(watch.check(), std::string(suffix) == "-wal" ? FileWatch::log : FileWatch::index);
  }
}

TEST(FileWatch, AnInMemoryDatabaseIsNotWatched) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  FileWatch watch = FileWatch::start(db);
  EXPECT_EQ(watch.check(), FileWatch::none);
  sqlite3_close(db);
}

// A file system of the test's own: names with kinds and inodes, a directory's times stamped
// from a clock the test sets, cut to the file system's granule, and a count of the looks.
class FakeFileSystem final : public os::FileSystem {
 public:
  long type = EXT4_SUPER_MAGIC;
  long granuleNs = 1;              // 1000000000: a file system that keeps seconds only
  bool directoryTimesKept = true;  // false: a FAT root, whose times never change
  timespec clock{1000, 0};         // the coarse clock
  mutable int looks = 0;
  mutable std::vector<std::string> looked;

  void make(const std::string& path, os::FileStatus::Kind kind = os::FileStatus::Kind::regular) {
    names_[path] = {1, ++lastInode_, kind, {}, {}};
    touchDirectoryOf(path);
  }
  void replace(const std::string& path) {
    names_.at(path).inode = ++lastInode_;
    touchDirectoryOf(path);
  }
  void remove(const std::string& path) {
    names_.erase(path);
    touchDirectoryOf(path);
  }
  void at(time_t sec, long nsec) { clock = {sec, nsec}; }

  std::expected<os::FileStatus, int> status(const std::string& path, bool) const override {
    ++looks;
    looked.push_back(path);
    const auto it = names_.find(path);
    if (it == names_.end()) return std::unexpected(ENOENT);
    return it->second;
  }
  std::expected<long, int> fileSystemType(const std::string&) const override {
    if (type == 0) return std::unexpected(ENOSYS);
    return type;
  }
  timespec coarseNow() const override { return clock; }

 private:
  void touchDirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    const auto it = names_.find(dir);
    if (it == names_.end() || !directoryTimesKept) return;
    const timespec stamp{clock.tv_sec, clock.tv_nsec - clock.tv_nsec % granuleNs};
    it->second.modified = it->second.changed = stamp;
  }
  std::map<std::string, os::FileStatus> names_;
  ino_t lastInode_ = 100;
};

// A store at /srv/q/t.db with its log and index, all made at the fake clock's time.
void makeStore(FakeFileSystem& fake, const std::string& dir = "/srv/q") {
  if (dir != "/") fake.make("/srv");
  fake.make(dir, os::FileStatus::Kind::directory);
  const std::string base = dir == "/" ? "/t.db" : dir + "/t.db";
  for (const char* suffix : {"", "-wal", "-shm"}) fake.make(base + suffix);
}

// Where a file system keeps seconds only, two changes in one second leave the directory's
// times as the first left them: the second is still seen, and once the times are old
// enough a check looks at the directory alone.
TEST(FileWatchSeam, SecondTimestampsHideASecondChangeInTheSameSecond) {
  FakeFileSystem fake;
  fake.granuleNs = 1000000000;
  fake.at(1000, 100000000);
  makeStore(fake);
  fake.at(1000, 300000000);
  FileWatch watch = FileWatch::start("/srv/q/t.db", fake);
  fake.at(1000, 400000000);
  fake.make("/srv/q/other.db");
  EXPECT_EQ(watch.check(), FileWatch::none);
  fake.at(1000, 700000000);
  fake.replace("/srv/q/t.db-wal");
  EXPECT_EQ(watch.check(), FileWatch::log);

  FakeFileSystem later;
  later.granuleNs = 1000000000;
  makeStore(later);
  later.at(1003, 500000000);
  FileWatch settled = FileWatch::start("/srv/q/t.db", later);
  EXPECT_EQ(settled.check(), FileWatch::none);
  later.looks = 0;
  EXPECT_EQ(settled.check(), FileWatch::none);
  EXPECT_EQ(later.looks, 1);  // the directory's times stand for its names
  later.at(1003, 600000000);
  later.remove("/srv/q/t.db-shm");
  EXPECT_EQ(settled.check(), FileWatch::index);
}

// With nanosecond times a change is stamped with the coarse clock's tick: a change in the tick
// the directory's times already hold leaves them as they are, so they prove nothing until the
// clock has moved past them.
TEST(FileWatchSeam, TimesOfTheCurrentTickProveNothing) {
  struct Case {
    const char* what;
    timespec startedAt;        // the clock when the watch starts; the store was made at 2000.004
    timespec changedAt;        // the log replaced then
    int looksBeforeTheChange;  // of a check between start and change
  };
  const Case cases[] = {
      {"started and changed in the tick of the times", {2000, 4000000}, {2000, 4000000}, 4},
      {"started in a later tick, changed in the next", {2000, 8000000}, {2000, 12000000}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem fake;
    fake.granuleNs = 4000000;
    fake.at(2000, 4000000);
    makeStore(fake);
    fake.clock = c.startedAt;
    FileWatch watch = FileWatch::start("/srv/q/t.db", fake);
    fake.looks = 0;
    EXPECT_EQ(watch.check(), FileWatch::none);
    EXPECT_EQ(fake.looks, c.looksBeforeTheChange);
    fake.clock = c.changedAt;
    fake.replace("/srv/q/t.db-wal");
    EXPECT_EQ(watch.check(), FileWatch::log);
  }
}

// Only file systems known to change a directory's times at every rename and removal let the
// times stand for the names; on any other every check compares every name. A FAT root,
// whose times never change, is one of them.
TEST(FileWatchSeam, UnknownFileSystemsHaveTheirNamesComparedAtEveryCheck) {
  struct Case {
    const char* what;
    long type;  // 0: statfs fails
    bool timesKept;
    int looksPerCheck;
  };
  const Case cases[] = {
      {"ext4", EXT4_SUPER_MAGIC, true, 1},
      {"xfs", XFS_SUPER_MAGIC, true, 1},
      {"btrfs", BTRFS_SUPER_MAGIC, true, 1},
      {"tmpfs", TMPFS_MAGIC, true, 1},
      {"a FAT root", MSDOS_SUPER_MAGIC, false, 4},
      {"exFAT through FUSE", FUSE_SUPER_MAGIC, false, 4},
      {"exFAT", 0x2011BAB0, false, 4},
      {"NFS", NFS_SUPER_MAGIC, true, 4},
      {"overlayfs", OVERLAYFS_SUPER_MAGIC, true, 4},
      {"a file system statfs cannot name", 0, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem fake;
    fake.type = c.type;
    fake.directoryTimesKept = c.timesKept;
    makeStore(fake);
    fake.at(5000, 0);
    FileWatch watch = FileWatch::start("/srv/q/t.db", fake);
    EXPECT_EQ(watch.check(), FileWatch::none);
    fake.looks = 0;
    EXPECT_EQ(watch.check(), FileWatch::none);
    EXPECT_EQ(fake.looks, c.looksPerCheck);
    if (c.timesKept) continue;
    fake.at(5010, 0);
    fake.remove("/srv/q/t.db-wal");
    EXPECT_EQ(watch.check(), FileWatch::log);
  }
}

TEST(FileWatchSeam, AStoreInTheRootDirectory) {
  FakeFileSystem fake;
  makeStore(fake, "/");
  fake.at(1010, 0);
  FileWatch watch = FileWatch::start("/t.db", fake);
  EXPECT_EQ(watch.check(), FileWatch::none);
  fake.looked.clear();
  fake.at(1010, 500000000);
  fake.remove("/t.db-wal");
  EXPECT_EQ(watch.check(), FileWatch::log);
  EXPECT_EQ(fake.looked, (std::vector<std::string>{"/", "/t.db", "/t.db-wal", "/t.db-shm"}));
  EXPECT_EQ(watch.pathOf(FileWatch::log), "/t.db-wal");
  fake.remove("/t.db");
  EXPECT_EQ(watch.check(), FileWatch::file | FileWatch::log);
  EXPECT_EQ(watch.pathOf(watch.check()), "/t.db");
}

// What a name reaches is what counts: a symbolic link in the place of a name, even one that
// leads to the same file, is a move.
TEST(FileWatchSeam, ALinkInThePlaceOfANameIsAMove) {
  using Kind = os::FileStatus::Kind;
  struct Case {
    const char* name;
    unsigned gone;
  };
  const Case cases[] = {
      {"/srv/q/t.db", FileWatch::file},
      {"/srv/q/t.db-wal", FileWatch::log},
      {"/srv/q/t.db-shm", FileWatch::index},
      {"/srv/q", FileWatch::file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileSystem fake;
    makeStore(fake);
    fake.at(1010, 0);
    FileWatch watch = FileWatch::start("/srv/q/t.db", fake);
    EXPECT_EQ(watch.check(), FileWatch::none);
    fake.at(1010, 500000000);
    fake.make(c.name, Kind::link);
    EXPECT_EQ(watch.check(), c.gone);
  }
}

// A file whose journal mode is set by its first statement gets its log and index then: they
// are watched from the end of that statement, before any check.
TEST(FileWatchSeam, ALogAndIndexMadeAfterTheStartAreTakenWhenAsked) {
  FakeFileSystem fake;
  fake.make("/srv");
  fake.make("/srv/q", os::FileStatus::Kind::directory);
  fake.make("/srv/q/t.db");
  fake.at(1010, 0);
  FileWatch watch = FileWatch::start("/srv/q/t.db", fake);
  fake.make("/srv/q/t.db-wal");
  fake.make("/srv/q/t.db-shm");
  watch.takeLateNames();
  fake.at(1010, 500000000);
  fake.remove("/srv/q/t.db-wal");
  EXPECT_EQ(watch.check(), FileWatch::log);
}

}  // namespace
}  // namespace sql
