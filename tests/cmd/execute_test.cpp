// quorvane's command tree run in process: a fresh tree for every run, options parsed into
// each command's own handler, DB and --db, the streams a run is given, and what execute()
// returns, for a failed command too.
#include "cmd/root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "digest.h"
#include "sink.h"
#include "tempdir.h"

namespace {

namespace fs = std::filesystem;

const std::string kExample = QUORVANE_SOURCE_DIR "/examples/invite-code.yaml";

using Capture = testing_support::Sink;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// The streams of a run on these descriptors, named as the process names its own.
cmd::Streams streams(int in, int out, int err) {
  return {{in, "/dev/stdin"}, {out, "/dev/stdout"}, {err, "/dev/stderr"}};
}

class Execute : public testing::Test {
 protected:
  std::string file(const std::string& name) const { return dir_.file(name); }

  // Runs `args` with `input` as its standard input.
  Outcome run(std::vector<std::string> args, std::string db = {}, std::string_view input = {}) {
    Capture in(input), out, err;
    // Going out of scope here, the result closes a database that a failed command left open.
    const cmd::Result result = cmd::execute(args, db, streams(in.fd(), out.fd(), err.fd()));
    return {result.status, out.text(), err.text()};
  }

  testing_support::TempDir dir_;
};

// The lines of `out` that match `pattern` (one capture group), in order.
std::vector<std::string> grab(const std::string& out, const std::string& pattern) {
  std::vector<std::string> found;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator();
       ++it)
    found.push_back((*it)[1]);
  return found;
}

TEST_F(Execute, RunsAnyNumberOfTimesWithFreshOptions) {
  const std::string db = file("t.db");
  // Options given in front of the command's name, a shorthand group, a hex number and "-p="
  // (nothing after the "=": the prefix is "=").
  const Outcome made =
      run({"-b", "eu,us", "new", "-dn", "3", "-c", kExample, "-l0x20", "-p=", "--db", db});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const auto tokens =
      grab(made.out, R"re("Generated invite token (\S+) for buckets \\"eu,us\\"")re");
  ASSERT_EQ(tokens.size(), 3u) << made.out;
  for (const std::string& t : tokens) {
    EXPECT_EQ(t.size(), 1 + 44u) << t;  // "=" and the Base64 text of 32 bytes
    EXPECT_EQ(t[0], '=');
  }
  const auto hashes = grab(
      made.out, R"re("SHA265 hashed and base64 encoded invite token \(saved in db\): (\S+)")re");
  ASSERT_EQ(hashes.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(hashes[i], testing_support::sha256Base64(tokens[i])) << tokens[i];

  // A second run in the same process starts from the defaults again: one token, 16 bytes,
  // the default prefix, and no debug threshold left behind (debug lines are always written).
  const Outcome again = run({"new", "-c", kExample, "-b", "x", "--db", db});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  const auto more = grab(again.out, R"re("Generated invite token (\S+) for buckets \\"x\\"")re");
  ASSERT_EQ(more.size(), 1u);
  EXPECT_TRUE(more[0].starts_with("dravonik_")) << more[0];
  EXPECT_EQ(more[0].size(), 9 + 24u);

  // And a third, another command, sees what the first two stored.
  const Outcome listed = run({"list", "--db", db});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const auto rows = grab(listed.out, R"re("message":" {16}(\S{44}) ([^"]*)")re");
  ASSERT_EQ(rows.size(), 4u) << listed.out;
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_NE(listed.out.find(hashes[i] + " eu us\"}"), std::string::npos) << hashes[i];
  EXPECT_EQ(rows[3].size(), 44u);
}

TEST_F(Execute, DbFromTheEnvironmentUnlessTheFlagIsGiven) {
  const std::string a = file("a.db"), b = file("b.db");
  EXPECT_EQ(run({"list"}, a).status, 0);
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(run({"list", "--db", b}, a).status, 0);
  EXPECT_TRUE(fs::exists(b));
  fs::remove(a);
  fs::remove(b);
  // An empty --db wins over DB: the run fails on the empty path and touches neither file.
  const Outcome empty = run({"--db=", "list"}, a);
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out,
            "{\"level\":\"error\",\"message\":\"Could not open database: Could not open "
            "database (dburi is empty)\"}\n");
  EXPECT_FALSE(fs::exists(a));
}

// The number of descriptors the process has open.
std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

// A failed command comes back to execute, which writes its fatal line last and returns 1,
// handing back the database the command left open: its -wal and -shm stay beside the file
// for as long as the result is kept.
TEST_F(Execute, AFailedCommandReturnsItsFatalLineAndTheDatabaseLeftOpen) {
  const std::string db = file("t.db"), missing = file("missing.yaml");
  const std::size_t descriptors = openDescriptors();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Capture in, out, err;
    {
      const cmd::Result failed =
          cmd::execute(std::vector<std::string>{"new", "-c", missing, "-b", "eu", "--db", db}, "",
                       streams(in.fd(), out.fd(), err.fd()));
      EXPECT_EQ(failed.status, 1);
      EXPECT_EQ(out.text(),
                "{\"level\":\"warn\",\"message\":\"Please keep in mind that invite tokens are "
                "saved as hash and can only printed once!\"}\n"
                "{\"level\":\"error\",\"message\":\"Could not read invite code parameters from "
                "file: open " +
                    missing + ": no such file or directory\"}\n");
      EXPECT_EQ(err.text(), "");
      EXPECT_TRUE(failed.leftOpen.has_value());
      EXPECT_TRUE(fs::exists(db + "-wal"));
      EXPECT_TRUE(fs::exists(db + "-shm"));
    }
    // Let go, the result closed the database as a normal end does.
    EXPECT_FALSE(fs::exists(db + "-wal"));
    EXPECT_FALSE(fs::exists(db + "-shm"));
    EXPECT_EQ(openDescriptors(), descriptors + 3) << "only the three captures are open";
  }
  EXPECT_EQ(run({"list", "--db", db}).status, 0);
}

TEST_F(Execute, CommandLineErrorsReturnOneAndTouchNothing) {
  const std::string db = file("t.db");
  const Outcome bad = run({"new", "-n", "1__0", "-c", kExample, "-b", "x"}, db);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(
      bad.err.starts_with("Error: invalid argument \"1__0\" for \"-n, --number\" flag: "
                          "parseInt: parsing \"1__0\": invalid syntax\nUsage:\n"))
      << bad.err;
  EXPECT_FALSE(fs::exists(db));
  // Later runs in the same process parse afresh.
  ASSERT_EQ(run({"list"}, db).status, 0);
  EXPECT_EQ(run({"delete", "--token", "-", "-b", "north"}, db).out,
            "{\"level\":\"info\",\"message\":\"Successfully deleted 0 invite token(s) with bucket "
            "\\\"north\\\"\"}\n");
}

TEST_F(Execute, ALostLineMakesTheStatusOne) {
  const std::string db = file("t.db");
  ASSERT_EQ(run({"list", "--db", db}).status, 0);
  Capture in, err;
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(cmd::execute(std::vector<std::string>{"delete-all", "--db", db}, "",
                         streams(in.fd(), full, err.fd()))
                .status,
            1);
  close(full);
  EXPECT_EQ(err.text(),
            "jsonlog: could not write event: write /dev/stdout: no space left on device\n");
}

// The prompt goes to the run's output and the token is read from its input, which read
// errors name as the run's streams name it.
TEST_F(Execute, DeleteAtThePromptUsesTheStreamsOfTheRun) {
  const std::string db = file("t.db");
  ASSERT_EQ(run({"new", "-c", kExample, "-b", "eu", "-l", "0", "-p", "tok", "--db", db}).status, 0);
  const std::string prompt = "Enter invite token: ";
  const Outcome typed = run({"delete", "-t", "-", "--db", db}, {}, " tok \nnot read\n");
  EXPECT_EQ(typed.status, 0);
  EXPECT_EQ(typed.out,
            prompt +
                "{\"level\":\"debug\",\"message\":\"SHA265 hashed and base64 encoded "
                "invite token (saved in db): GnZ0607njffhrEOak8P6jjyUV4TU3sn9jjARc4svHWI=\"}\n"
                "{\"level\":\"info\",\"message\":\"Successfully deleted 1 invite "
                "token(s) with token \\\"tok\\\"\"}\n");
  EXPECT_EQ(typed.err, "");

  const Outcome cut = run({"delete", "-t", "-", "--db", db}, {}, "tok");
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.out, prompt +
                         "{\"level\":\"error\",\"message\":\"Could not read string from command "
                         "line: EOF\"}\n");

  Capture out, err;
  const int directory = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  const cmd::Result unreadable =
      cmd::execute(std::vector<std::string>{"delete", "-t", "-", "--db", db}, "",
                   {{directory, "the typed input"}, {out.fd(), "out"}, {err.fd(), "err"}});
  close(directory);
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(out.text(), prompt +
                            "{\"level\":\"error\",\"message\":\"Could not read string from "
                            "command line: read the typed input: is a directory\"}\n");
}

}  // namespace
