// The four commands run as an operator runs them: real files in a temporary directory,
// exact bytes on standard output and standard error, exit statuses, and the database
// afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "digest.h"
#include "e2e/db.h"
#include "e2e/lines.h"
#include "e2e/run.h"
#include "e2e/screens.h"
#include "skip.h"
#include "tempdir.h"

namespace {

using namespace e2e;  // the expected screens

// `text` with its one `from` replaced by `to`; fails the test when `from` is not there once.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // A missing `from` gives npos, and npos + 1 wraps to 0, so the second search covers the whole
  // text, finds nothing again and adds no second failure. The checks are EXPECT because gtest's
  // ASSERT cannot be used in a function that returns a value.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
  // The guard matters because the EXPECT above does not stop the function, and
  // std::string::replace throws std::out_of_range at position npos.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// gtest builds a new fixture object for each test, so each test starts with its own directory and
// no t.db. The tool is started inside that directory, which is why the arguments can use bare
// names such as "t.db" and "p.yaml".
class Commands : public testing::Test {
 protected:
  // A parameter file the tool accepts is the one file present before a test acts.
  // RevocationsNeedAnExistingStore counts on that when it expects a single directory entry.
  void SetUp() override { dir_.write("p.yaml", e2e::readFile(e2e::exampleParameterFile())); }

  // Inside the class the name `run` means this method, so the call to the free function must be
  // qualified. Leaving `input` out passes an empty optional, which stays distinct from an empty
  // string.
  e2e::Outcome run(std::vector<std::string> args, std::optional<std::string> input = {},
                   std::map<std::string, std::string> env = {}) {
    return e2e::run({.args = std::move(args),
                     .env = std::move(env),
                     .input = std::move(input),
                     .cwd = dir_.path()});
  }

  // The test process does not change its own working directory, so its direct file accesses need
  // this full path, while the tool gets the bare name.
  std::string path(const std::string& name) const { return dir_.file(name); }
  bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }

  // Runs SQL on t.db, outside the tool.
  void exec(const std::string& sql) { e2e::Db(path("t.db")).exec(sql); }

  // What the tool left in the tokens table of t.db.
  Rows rows() { return e2e::Db(path("t.db"), e2e::Db::Mode::ReadOnly).tokens(); }

  // Creates the table when it is absent, so rows can be added before the tool has ever run as well
  // as after. An empty `rs` creates just the table. Keys and buckets are pasted between single
  // quotes as they are, so they must not contain one, and a key already stored breaks the primary
  // key.
  void insertRows(const Rows& rs) {
    std::string sql =
        "CREATE TABLE IF NOT EXISTS tokens (key TEXT PRIMARY KEY NOT NULL, "
        "buckets TEXT NOT NULL);";
    for (const auto& [k, b] : rs) sql += "INSERT INTO tokens VALUES ('" + k + "', '" + b + "');";
    exec(sql);
  }

  // Holds the databases and YAML files of one test; `run`, `path` and `exists` all work relative
  // to it.
  testing_support::TempDir dir_;
};

// A Base64 text as the invite code's query holds it: letters and digits as they are, and the
// other three characters of the alphabet escaped, each spelled out here.
std::string queryEscapedBase64(std::string_view token) {
  // For example "dravonik_ab/+==" becomes "dravonik_ab%2F%2B%3D%3D": the underscore of the prefix
  // falls to the default branch and stays as it is.
  std::string out;
  for (const char c : token) {
    switch (c) {
      case '+':
        out += "%2B";
        break;
      case '/':
        out += "%2F";
        break;
      case '=':
        out += "%3D";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Each piece keeps its line feed, so it can be compared directly with an expected line, which ends
// in one too. "a\nb" gives "a\n" and "b", "a\n" gives one piece, and an empty text gives none.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(s.substr(start, nl - start + 1));
  // A last piece without a line feed is kept, so output that breaks off mid-line still counts as a
  // line and fails the comparison.
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

// ---- new ----

TEST_F(Commands, NewPrintsEachTokenOnceAndStoresOnlyItsHash) {
  for (bool withDebug : {false, true}) {
    SCOPED_TRACE(withDebug ? "--debug" : "no --debug");
    // The second round needs an empty store, because the final comparison expects exactly the
    // three rows of its own run.
    std::filesystem::remove(path("t.db"));
    std::vector<std::string> args{"new", "--db", "t.db", "-c", "p.yaml", "-b", "eu,us", "-n", "3"};
    if (withDebug) args.push_back("--debug");
    const e2e::Outcome r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = splitLines(r.out);
    // One warning, then four lines for each of the three tokens: 13 in all. An assertion, because
    // the fixed indexes below would otherwise run past the end.
    ASSERT_EQ(lines.size(), 1u + 3 * 4);
    EXPECT_EQ(lines[0], kWarnOnce);
    // Sixteen random bytes make 24 Base64 characters, 22 of the alphabet and "==" as padding. The
    // raw string runs on to the next source line on purpose: the pattern then ends in the line
    // feed that splitLines keeps.
    const std::regex generated(
        R"(\{"level":"info","message":"Generated invite token (dravonik_[A-Za-z0-9+/]{22}==) for buckets \\"eu,us\\""\}
)");
    Rows want;
    for (int i = 0; i < 3; ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[2 + 4 * i], m, generated)) << lines[2 + 4 * i];
      const std::string token = m[1];
      EXPECT_EQ(lines[1 + 4 * i], hashLine(token));
      EXPECT_EQ(lines[3 + 4 * i], inviteCode(queryEscapedBase64(token)));
      EXPECT_EQ(lines[4 + 4 * i], kInserted);
      // The expected key is the Base64 SHA-256 of the whole token, prefix included, so a row
      // holding the token itself would not match.
      want.emplace_back(testing_support::sha256Base64(token), "eu,us");
    }
    // Different hashes mean different tokens, which shows that the random part is drawn anew for
    // the second one.
    EXPECT_NE(want[0].first, want[1].first);
    EXPECT_EQ(rows(), want);
  }
}

// With -l 0 a token has no random part, so -n 2 makes "dravonik_" twice. Both have the same hash,
// and the second insertion meets the primary key of the first.
TEST_F(Commands, NewWithKeyLengthZeroStoresTheFirstAndRefusesTheRepeat) {
  const e2e::Outcome r =
      run({"new", "--db", "t.db", "-c", "p.yaml", "-b", "eu", "-l", "0", "-n", "2"});
  // These are the lines printed before an insertion is tried, so the refused repeat shows them in
  // full and has the error where the success line would stand.
  const std::string once = hashLine("dravonik_") +
                           info(R"(Generated invite token dravonik_ for buckets \"eu\")") +
                           inviteCode("dravonik_");
  EXPECT_EQ(r.out, kWarnOnce + once + kInserted + once +
                       error("Could not insert invite token: Could not execute prepared "
                             "statement: UNIQUE constraint failed: tokens.key"));
  EXPECT_EQ(r.status, 1);
  // The first row survives the failure of the second: the tokens of one run are not stored as a
  // single all-or-nothing step.
  EXPECT_EQ(rows(), (Rows{{testing_support::sha256Base64("dravonik_"), "eu"}}));
}

// Without random bytes the token is its prefix: the invite code holds it query-escaped.
TEST_F(Commands, NewEscapesTheTokenInTheInviteCode) {
  // `prefix` is the text given to -p, `shown` is that text inside the JSON message, and `escaped`
  // is its form in the invite code's query.
  struct Case {
    std::string prefix, shown, escaped;
  };
  // A space becomes "+", so a real plus sign has to become "%2B", while "~-._" pass unchanged. The
  // last prefix is a two-byte UTF-8 letter and a double quote: the query escapes each byte, giving
  // "%C3%BC%22", whereas the JSON line keeps the letter and escapes just the quote.
  const Case cases[] = {
      {"a+b/c=d", "a+b/c=d", "a%2Bb%2Fc%3Dd"},
      {"my prefix~-._", "my prefix~-._", "my+prefix~-._"},
      {"50%&#?", "50%&#?", "50%25%26%23%3F"},
      {"\xc3\xbc\"", "\xc3\xbc\\\"", "%C3%BC%22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    std::filesystem::remove(path("t.db"));
    const e2e::Outcome r =
        run({"new", "--db", "t.db", "-c", "p.yaml", "-b", "eu", "-l", "0", "-p", c.prefix});
    EXPECT_EQ(r.out, kWarnOnce + hashLine(c.prefix) +
                         info("Generated invite token " + c.shown + R"( for buckets \"eu\")") +
                         inviteCode(c.escaped) + kInserted);
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(Commands, NewBucketTexts) {
  struct Case {
    std::string buckets;
    std::string shown;          // the quoted buckets as the line shows them
    std::string storedOrError;  // the stored buckets text, or the fatal line's message
    bool stored;
  };
  // The tab case passes through two quotings. The message first writes the real tab as a backslash
  // and "t", then the JSON encoding doubles that backslash, but the stored text keeps the tab.
  // Empty names, as in "a,,b", are accepted. "eu, us" splits into "eu" and " us", and the space
  // refuses the second.
  const Case cases[] = {
      {"", R"(\"\")", "", true},
      {"a,,b", R"(\"a,,b\")", "a,,b", true},
      {"tab\there", R"(\"tab\\there\")", "tab\there", true},
      {"eu, us", R"(\"eu, us\")",
       R"(Could not insert invite token: Could insert token into database. Invalid token: )"
       R"(Invite Bucket should not contain spaces (\" us\"))",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buckets);
    // The token is "x_" in each case, so a row left by the case before would make the next
    // insertion fail on the primary key.
    std::filesystem::remove(path("t.db"));
    const e2e::Outcome r =
        run({"new", "--db", "t.db", "-c", "p.yaml", "-b", c.buckets, "-l", "0", "-p", "x_"});
    const std::string shown = hashLine("x_") +
                              info("Generated invite token x_ for buckets " + c.shown) +
                              inviteCode("x_");
    // The bucket check belongs to the insertion, so a refused text still gets its hash, token and
    // invite code lines. rows() can read the table afterwards because it was created when the
    // database was opened.
    if (c.stored) {
      EXPECT_EQ(r.out, kWarnOnce + shown + kInserted);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(rows(), (Rows{{testing_support::sha256Base64("x_"), c.storedOrError}}));
    } else {
      EXPECT_EQ(r.out, kWarnOnce + shown + error(c.storedOrError));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(rows(), Rows{});
    }
  }
}

// An empty prefix with -l 0 leaves an empty token, visible as the two spaces after "token". The
// tool warns but goes on: the hash of the empty text is stored and the status is 0.
TEST_F(Commands, NewWithAnEmptyTokenWarnsBeforeTheInviteCode) {
  const e2e::Outcome r =
      run({"new", "--db", "t.db", "-c", "p.yaml", "-b", "eu", "-l", "0", "-p", ""});
  EXPECT_EQ(r.out, kWarnOnce + hashLine("") +
                       info(R"(Generated invite token  for buckets \"eu\")") +
                       R"({"level":"warn","message":"Invite token of introducer url is empty"})"
                       "\n" +
                       inviteCode("") + kInserted);
  EXPECT_EQ(r.status, 0);
}

TEST_F(Commands, NewWithABadParameterFileStoresNothing) {
  // Going through `replaced` makes the test fail loudly if the example file ever loses or repeats
  // its type line, instead of running with an unchanged file.
  dir_.write("wrong.yaml", replaced(e2e::readFile(e2e::exampleParameterFile()),
                                    "type: tarnvexintro\n", "type: other\n"));
  dir_.write("broken.yaml", "type: [\n");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The cases differ in when the file is found bad. An unknown type is noticed when the invite
  // code is built, after the hash and token lines are out. A missing file stops the run before the
  // first token, and even with -n 0, so the file is read ahead of the token loop.
  const Case cases[] = {
      {{"-c", "wrong.yaml"},
       kWarnOnce + hashLine("dravonik_") +
           info(R"(Generated invite token dravonik_ for buckets \"eu\")") +
           error("Could not validate invite code parameters from file: unknown type: other")},
      {{"-c", "missing.yaml"},
       kWarnOnce + error("Could not read invite code parameters from file: open missing.yaml: "
                         "no such file or directory")},
      {{"-c", "missing.yaml", "-n", "0"},
       kWarnOnce + error("Could not read invite code parameters from file: open missing.yaml: "
                         "no such file or directory")},
  };
  // The database is not removed between cases: none of them may store anything, so it has to stay
  // empty throughout.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args{"new", "--db", "t.db", "-b", "eu", "-l", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const e2e::Outcome r = run(args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(rows(), Rows{});
  }
  const e2e::Outcome broken = run({"new", "--db", "t.db", "-b", "eu", "-c", "broken.yaml"});
  // The comparison ends at "yaml: line ", which leaves the parser's line number and wording open.
  // The prefix still proves that decoding failed before any token line was printed.
  EXPECT_TRUE(
      broken.out.starts_with(kWarnOnce +
                             "{\"level\":\"error\",\"message\":\"Could not yaml decode invite code "
                             "parameters from file: yaml: line "))
      << broken.out;
  EXPECT_EQ(broken.status, 1);
}

// A key the file does not know is skipped, a sequence or a mapping as a key too; a merge key
// that brings a null instead of a mapping is refused as one that brings a number is.
TEST_F(Commands, NewSkipsKeysThatAreCollectionsAndRefusesAMergeOfNoMapping) {
  const std::string example = e2e::readFile(e2e::exampleParameterFile());
  // The keys to skip stand both before and after the example's own, in flow form and in the
  // explicit "? key" form, so the parser has to pick up correctly after each. The expected output
  // is that of the untouched example.
  dir_.write("keys.yaml", "[a]: x\n? [a, b]\n: y\n{a: 1}: z\n" + example + "? {k: [1]}\n: [v]\n");
  const e2e::Outcome ok = run({"new", "--db", "t.db", "-c", "keys.yaml", "-b", "eu", "-l", "0"});
  EXPECT_EQ(ok.out, kWarnOnce + hashLine("dravonik_") +
                        info(R"(Generated invite token dravonik_ for buckets \"eu\")") +
                        inviteCode("dravonik_") + kInserted);
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(rows(), (Rows{{testing_support::sha256Base64("dravonik_"), "eu"}}));

  const std::pair<std::string, std::string> refused[] = {
      {"<<: 1\n", "line 1: cannot unmarshal !!int `1` into introducer.Introducer"},
      {"<<: ~\n", "line 1: cannot unmarshal !!null `~` into introducer.Introducer"},
      {"<<: null\n", "line 1: cannot unmarshal !!null `null` into introducer.Introducer"},
      {"<<:\n", "line 1: cannot unmarshal !!null `` into introducer.Introducer"},
      {"<<: [~]\n", "line 1: cannot unmarshal !!null `~` into introducer.Introducer"},
      {"b: &b {fqdn: x.y}\n<<: [*b, ~]\n",
       "line 2: cannot unmarshal !!null `~` into introducer.Introducer"},
  };
  for (const auto& [merge, mismatch] : refused) {
    SCOPED_TRACE(merge);
    std::filesystem::remove(path("t.db"));
    dir_.write("merge.yaml", merge + example);
    const e2e::Outcome r = run({"new", "--db", "t.db", "-c", "merge.yaml", "-b", "eu"});
    // No hash line comes before the error, since decoding happens before the first token. The line
    // break in the message appears as a backslash and "n" because the message is JSON.
    EXPECT_EQ(r.out, kWarnOnce + error("Could not yaml decode invite code parameters from file: "
                                       "yaml: unmarshal errors:\\n  " +
                                       mismatch));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(rows(), Rows{});
  }
}

// A negative count acts like zero: no token and no error. The read-only rows() at the end also
// shows that the tokens table was created.
TEST_F(Commands, NewWithNoTokensStillOpensTheDatabaseAndReadsTheFile) {
  for (const char* n : {"0", "-3"}) {
    std::filesystem::remove(path("t.db"));
    const e2e::Outcome r = run({"new", "--db", "t.db", "-c", "p.yaml", "-b", "eu", "-n", n});
    EXPECT_EQ(r.out, kWarnOnce);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(exists("t.db"));
    EXPECT_EQ(rows(), Rows{});
  }
}

// Runs quorvane `args` in `cwd` with the kernel's random source failing with EIO: a seccomp
// filter, installed in the child before it becomes quorvane, answers every getrandom call so.
// Gives what the run wrote to standard output, then its exit status, or "setup failed".
std::string runWithoutRandomSource(const std::vector<std::string>& args, const std::string& cwd) {
  // The program loads the system call number and compares it with getrandom's. On a match it goes
  // on to the next statement, which returns the error. Otherwise it jumps over one statement to
  // the one that allows the call.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog filter = {static_cast<unsigned short>(std::size(code)), code};
  // Made before the fork: the child only calls the system.
  std::vector<std::string> words{e2e::binary()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // `argv` points into the strings of `words`, so `words` must neither change nor go away before
  // execve. The null pointer ends the list.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // An empty environment keeps a DB variable of the test process from reaching the tool.
  char* envp[] = {nullptr};
  int out[2];
  // Close-on-exec shuts both pipe ends when the child becomes quorvane. The copy that dup2 makes
  // on standard output does not inherit the flag, so that one stays open.
  if (pipe2(out, O_CLOEXEC) != 0) return "setup failed";
  const pid_t child = fork();
  if (child < 0) return "setup failed";
  if (child == 0) {
    // An unprivileged process may install a filter only after it has given up gaining privileges,
    // so the two prctl calls must stay in this order. The filter then survives execve. Any failure
    // here ends in status 126, which the calling test takes as a reason to skip.
    if (dup2(out[1], STDOUT_FILENO) < 0 || chdir(cwd.c_str()) != 0 ||
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
      _exit(126);
    // execve returns only when it fails, so reaching the next statement means the program could
    // not be started. _exit is used in the child so that exit handlers and stdio buffers copied
    // from the test process do not run or flush twice.
    execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  // While the parent still held the write end, its read would not see the end of the output, and
  // the loop below would wait forever.
  close(out[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  // Reads until read returns 0, and tries again when a signal interrupts it. Reading comes before
  // waitpid because a child that filled the pipe would block, and the two processes would then
  // wait for each other.
  while ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The status follows the output directly, so a child that wrote nothing and left with 126 gives
  // exactly "status 126", and a failed run gives its lines and then "status 1".
  return got + (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                  : "signal " + std::to_string(WTERMSIG(status)));
}

// The kernel refuses its random bytes: no token is printed or stored, and the fatal line says
// what getrandom said.
TEST_F(Commands, NewWithAFailingRandomSourceMakesNoToken) {
  const std::string got = runWithoutRandomSource(
      {"new", "--db", "t.db", "-c", "p.yaml", "-b", "eu", "-n", "2"}, dir_.path());
  // An exact comparison: had the tool printed anything, the text would be longer, so the skip
  // covers only a child that never became quorvane with its filter in place.
  if (got == "status 126")
    QV_SKIP_UNLESS_CI("this system lets no process install a seccomp filter");
  EXPECT_EQ(got, kWarnOnce + error("Could not generate random key: getrandom: input/output error") +
                     "status 1");
  // The database is already open when the random bytes are asked for, so the table exists and must
  // be empty.
  EXPECT_EQ(rows(), Rows{});
}

// The warning is followed at once by the error, with no hash line between them. The message also
// gives the accepted range, whose ends are 0 and 1048576.
TEST_F(Commands, NewRefusesAKeyLengthOutOfRangeBeforePrintingTheToken) {
  const e2e::Outcome r = run({"new", "--db", "t.db", "-c", "p.yaml", "-b", "eu", "-l", "-1"});
  EXPECT_EQ(r.out, kWarnOnce + error("Could not generate random key: key length -1 is out of "
                                     "range (0 to 1048576 bytes)"));
  EXPECT_EQ(r.status, 1);
}

// ---- opening the database, for every command ----

TEST_F(Commands, EveryCommandNeedsADatabasePath) {
  // This is the whole expected output for `new` as well, without its usual warning: the database
  // is opened before that warning is printed.
  const std::string fatal =
      error("Could not open database: Could not open database (dburi is empty)");
  // The first list names its type so that the compiler can deduce the element type of the outer
  // braces. An empty DB variable and an empty --db= both count as no path.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"list"},
                                               {"delete-all"},
                                               {"delete", "-b", "x"},
                                               {"new", "-c", "p.yaml", "-b", "x"},
                                               {"list", "--db="}}) {
    SCOPED_TRACE(args[0]);
    const e2e::Outcome r = run(args, {}, {{"DB", ""}});
    EXPECT_EQ(r.out, fatal);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
  }
}

// A revocation on a path where no store exists would be made in a fresh, empty file and
// reported done: delete and delete-all open an existing file only, whatever their flags.
TEST_F(Commands, RevocationsNeedAnExistingStore) {
  const std::string missing = error(
      R"(Could not open database: Error creating tokens table: database file \"typo.db\" does not exist)");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::map<std::string, std::string> env;
  };
  // Opening comes before anything else the commands do. The "-" case shows no prompt although
  // input is waiting, and the case without a selector reports the missing file, not the help. The
  // last case takes the path from the environment.
  const Case cases[] = {
      {{"delete-all", "--db", "typo.db"}, {}, {}},
      {{"delete", "--db", "typo.db", "-b", "eu"}, {}, {}},
      {{"delete", "--db", "typo.db", "-t", "tok"}, {}, {}},
      {{"delete", "--db", "typo.db", "-t", "-"}, "tok\n", {}},
      {{"delete", "--db", "typo.db"}, {}, {}},
      {{"delete-all"}, {}, {{"DB", "typo.db"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const e2e::Outcome r = run(c.args, c.input, c.env);
    EXPECT_EQ(r.out, missing);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    // Besides the message, the directory is counted: neither the database nor a log file may have
    // been created by the refused run.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1)
        << "only p.yaml is there";
  }
  // The message names the file, not the connection string around it.
  const std::pair<std::string, std::string> named[] = {
      {"no/such/dir.db", "no/such/dir.db"},
      {"file:missing.db", "missing.db"},
      {"missing.db?_journal=WAL", "missing.db"},
      {"file:///" + dir_.path().substr(1) + "/miss%20ing.db?mode=rw", dir_.file("miss ing.db")},
  };
  for (const auto& [db, file] : named) {
    SCOPED_TRACE(db);
    EXPECT_EQ(run({"delete-all", "--db", db}).out,
              error(R"(Could not open database: Error creating tokens table: database file \")" +
                    file + R"(\" does not exist)"));
  }

  // An existing file, even an empty one, and in-memory databases open as before.
  dir_.write("empty.db", "");
  // An in-memory database has no file that could be missing, so the rule about existing files
  // leaves it alone, in its plain and in its URI forms.
  for (const std::string db : {"empty.db", ":memory:", "file:m?mode=memory", "file::memory:"}) {
    SCOPED_TRACE(db);
    const e2e::Outcome r = run({"delete-all", "--db", db});
    EXPECT_EQ(r.out, info("Successfully deleted all invite tokens in database"));
    EXPECT_EQ(r.status, 0);
  }
}

// Only a file that is not there is reported as missing: any other refusal to open says what
// the system said, for the commands that need an existing store as for those that make one.
TEST_F(Commands, AStoreThatCannotBeOpenedSaysWhy) {
  // A directory where the database should be gives "is a directory". An ordinary file used as a
  // parent directory, as in "file.db/t.db", gives "not a directory". Both names exist, so neither
  // may be reported as missing.
  ASSERT_EQ(mkdir(path("dir.db").c_str(), 0700), 0);
  dir_.write("file.db", "");
  const std::string isDirectory = error(
      "Could not open database: Error creating tokens table: unable to open database file: is a "
      "directory");
  const std::string notDirectory = error(
      "Could not open database: Error creating tokens table: unable to open database file: not a "
      "directory");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"delete-all", "--db", "dir.db"}, isDirectory},
      {{"delete", "--db", "dir.db", "-b", "eu"}, isDirectory},
      {{"delete", "--db", "file:dir.db?mode=rw", "-t", "tok"}, isDirectory},
      {{"list", "--db", "dir.db"}, isDirectory},
      {{"new", "--db", "dir.db", "-c", "p.yaml", "-b", "eu"}, isDirectory},
      {{"delete-all", "--db", "file.db/t.db"}, notDirectory},
      {{"list", "--db", "file.db/t.db"}, notDirectory},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const e2e::Outcome r = run(args);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
  }
  // The refused runs must not have put anything inside the directory either.
  EXPECT_TRUE(std::filesystem::is_empty(path("dir.db")));
}

// A "file:" URI without a file name would be a temporary database that vanishes at exit.
TEST_F(Commands, AUriWithoutAFileNameIsRefusedByEveryCommand) {
  // "%00" decodes to a zero byte, which ends the name, so "file:%00t.db" names nothing even though
  // text follows. "localhost" is the authority part of the URI, not a file name.
  for (const std::string db :
       {"file:", "file:?mode=rwc", "file://localhost?_fk=1", "file:%00", "file:%00t.db?mode=rw"}) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list"},
                                                 {"delete-all"},
                                                 {"delete", "-b", "x"},
                                                 {"new", "-c", "p.yaml", "-b", "x"}}) {
      SCOPED_TRACE(db + " " + args[0]);
      std::vector<std::string> words = args;
      words.insert(words.end(), {"--db", db});
      const e2e::Outcome r = run(words);
      // This message quotes the connection string whole, unlike the one for a missing file. `new`
      // prints no warning here either, as the refusal comes at opening.
      EXPECT_EQ(r.out, error(R"(Could not open database: Could not open database (dburi \")" + db +
                             R"(\" names no file))"));
      EXPECT_EQ(r.status, 1);
    }
  }
}

TEST_F(Commands, DbEnvironmentVariableAndFlag) {
  // Rows are written through t.db and the file is then renamed, which is possible because the
  // connection in `exec` closes at the end of its statement.
  insertRows({{"k1", "from-a"}});
  std::filesystem::rename(path("t.db"), path("a.db"));
  // The first column is right-aligned to 60 characters: 39 spaces and the 21 of "invite token
  // (hashed)". In the same way "k1" gets 58 spaces.
  const std::string header = info(std::string(39, ' ') + "invite token (hashed) buckets");
  EXPECT_EQ(run({"list"}, {}, {{"DB", "a.db"}}).out,
            header + info(std::string(58, ' ') + "k1 from-a"));
  // The flag wins over the variable: b.db is created empty and gives just the header, though a.db
  // has a row.
  EXPECT_EQ(run({"list", "--db", "b.db"}, {}, {{"DB", "a.db"}}).out, header);
  EXPECT_TRUE(exists("b.db"));
}

TEST_F(Commands, UnusableDatabaseFilesGiveAClearFatalLine) {
  dir_.write("text.db", "this is not a database, just text that is long enough to matter\n");
  std::filesystem::create_directory(path("dir.db"));
  struct Case {
    std::string db, message;
  };
  const Case cases[] = {
      {"text.db", "Could not open database: Error creating tokens table: file is not a database"},
      {"dir.db",
       "Could not open database: Error creating tokens table: unable to open database "
       "file: is a directory"},
      {"missing/t.db",
       "Could not open database: Error creating tokens table: unable to open "
       "database file: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    const e2e::Outcome r = run({"list", "--db", c.db});
    EXPECT_EQ(r.out, error(c.message));
    EXPECT_EQ(r.status, 1);
  }
  // `list` creates a missing file but not a missing directory, and the unusable text file must
  // keep its size.
  EXPECT_FALSE(exists("missing"));
  EXPECT_EQ(std::filesystem::file_size(path("text.db")), 64u);
}

TEST_F(Commands, AReadOnlyDatabaseRefusesWritesAndKeepsItsRows) {
  insertRows({{"k1", "eu"}, {testing_support::sha256Base64("tok"), "us"}});
  const std::string ro = "file:t.db?mode=ro";
  // Only the end of the output is compared, since the token's lines come out before the insertion
  // is tried.
  const e2e::Outcome n = run({"new", "--db", ro, "-c", "p.yaml", "-b", "eu", "-l", "0"});
  EXPECT_TRUE(
      n.out.ends_with(error("Could not insert invite token: Could not execute prepared "
                            "statement: attempt to write a readonly database")))
      << n.out;
  EXPECT_EQ(n.status, 1);
  const std::string readonly =
      "Could not execute prepared statement: attempt to write a "
      "readonly database";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string out;
  };
  // The cases show how far each command gets before the first write. Deleting by token prints the
  // hash line first, and at the prompt the hash follows on the same line because the prompt has no
  // line feed. The delete-all message has the database's text without the words about a prepared
  // statement.
  const Case cases[] = {
      {{"delete", "--db", ro, "-b", "eu"},
       {},
       error("Could not delete Invite Tokens: " + readonly)},
      {{"delete", "--db", ro, "-t", "tok"},
       {},
       hashLine("tok") + error("Could not delete invite token: " + readonly)},
      {{"delete", "--db", ro, "-t", "-"},
       "tok\n",
       "Enter invite token: " + hashLine("tok") +
           error("Could not delete invite token: " + readonly)},
      {{"delete-all", "--db", ro},
       {},
       error("Could not delete all invite tokens: attempt to write a readonly database")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const e2e::Outcome r = run(c.args, c.input);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 1);
  }
  // Opening with mode=ro must not stop the tool at its table creation: the runs above reach their
  // own write and fail there, and both rows remain.
  EXPECT_EQ(rows(), (Rows{{"k1", "eu"}, {testing_support::sha256Base64("tok"), "us"}}));
}

// Each step of a revocation that can fail reports itself and leaves every row in place.
TEST_F(Commands, AFailedRevocationStepReportsItselfAndKeepsTheRows) {
  const std::string tok = testing_support::sha256Base64("tok");
  // `what` names the step expected to fail, and `setup` is the SQL that builds a database where
  // this step, and none before it, goes wrong.
  struct Case {
    std::string what, setup;
    std::vector<std::string> args;
    std::string out;
  };
  const std::string table =
      "CREATE TABLE tokens (key TEXT PRIMARY KEY NOT NULL, buckets TEXT NOT NULL);"
      "INSERT INTO tokens VALUES ('" +
      tok + "', 'eu');";
  // A row elsewhere refers to the token, checked only at the commit.
  const std::string referenced =
      table +
      "CREATE TABLE ref (k REFERENCES tokens(key) DEFERRABLE INITIALLY DEFERRED);"
      "INSERT INTO ref VALUES ('" +
      tok + "');";
  // Where the tool expects its table, a view: nothing can be deleted from it.
  const std::string view = "CREATE TABLE t0 (key TEXT, buckets TEXT); INSERT INTO t0 VALUES ('" +
                           tok +
                           "', 'eu');"
                           "CREATE VIEW tokens AS SELECT * FROM t0;";
  // With the view, the failure comes while the statement is prepared. With the reference, delete
  // reports its commit, while delete-all has one message for both causes.
  const Case cases[] = {
      {"prepare",
       view,
       {"delete", "--db", "t.db", "-b", "eu"},
       error("Could not delete Invite Tokens: Could not create prepared statement: cannot "
             "modify tokens because it is a view")},
      {"prepare",
       view,
       {"delete", "--db", "t.db", "-t", "tok"},
       hashLine("tok") + error("Could not delete invite token: Could not create prepared "
                               "statement: cannot modify tokens because it is a view")},
      {"delete all",
       view,
       {"delete-all", "--db", "t.db"},
       error("Could not delete all invite tokens: cannot modify tokens because it is a view")},
      {"commit",
       referenced,
       {"delete", "--db", "t.db", "-b", "eu"},
       error("Could not delete Invite Tokens: Could not commit db statement: FOREIGN KEY "
             "constraint failed")},
      {"commit",
       referenced,
       {"delete", "--db", "t.db", "-t", "tok"},
       hashLine("tok") + error("Could not delete invite token: Could not commit db statement: "
                               "FOREIGN KEY constraint failed")},
      {"delete all",
       referenced,
       {"delete-all", "--db", "t.db"},
       error("Could not delete all invite tokens: FOREIGN KEY constraint failed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.args[0] + " " + c.args.back());
    // A failed run leaves its log files behind, so they are removed with the database. Otherwise
    // the new t.db would start beside the log of the case before.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path("t.db") + suffix);
    exec(c.setup);
    const e2e::Outcome r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 1);
    // The query reads a view as well as a table, so one check serves both setups.
    EXPECT_EQ(e2e::Db(path("t.db")).column("SELECT key FROM tokens"),
              std::vector<std::string>{tok});
  }

  // The begin, while another process holds the write lock.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path("t.db") + suffix);
  // WAL mode lets the tool open and read the database while `holder` has an unfinished write.
  // Since the table already exists, nothing before the begin has to write.
  exec(table + "PRAGMA journal_mode=WAL;");
  e2e::Db holder(path("t.db"));
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE; INSERT INTO tokens VALUES ('k2', 'us');"));
  // _txlock=immediate makes the begin itself ask for the write lock, so the failure appears there
  // and not at the DELETE. The timeout of 100 milliseconds keeps the wait short.
  const std::string locked = "t.db?_busy_timeout=100&_journal=WAL&_txlock=immediate";
  for (const std::string selector : {"-b", "-t"}) {
    SCOPED_TRACE("begin: " + selector);
    const e2e::Outcome r = run({"delete", "--db", locked, selector, "tok"});
    EXPECT_EQ(r.out, (selector == "-t" ? hashLine("tok") : "") +
                         error(std::string(selector == "-t" ? "Could not delete invite token"
                                                            : "Could not delete Invite Tokens") +
                               ": Could not begin database transaction: database is locked"));
    EXPECT_EQ(r.status, 1);
  }
  // Rolling back drops "k2", so the one row left is the one the refused deletions had aimed at.
  ASSERT_TRUE(holder.exec("ROLLBACK"));
  EXPECT_EQ(rows(), (Rows{{tok, "eu"}}));
}

TEST_F(Commands, ALockedDatabaseFailsAfterTheBusyTimeoutAndLosesNothing) {
  insertRows({{"k1", "eu"}});
  exec("PRAGMA journal_mode=WAL;");
  {
    e2e::Db holder(path("t.db"));
    ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE; INSERT INTO tokens VALUES ('k2', 'us');"));
    // Without _txlock the transaction begins freely and the lock is met at the first write, so the
    // message names the executed statement, not the begin as in the test above.
    const std::string db = "t.db?_busy_timeout=100&_journal=WAL";
    const e2e::Outcome n = run({"new", "--db", db, "-c", "p.yaml", "-b", "eu", "-l", "0"});
    EXPECT_TRUE(
        n.out.ends_with(error("Could not insert invite token: Could not execute prepared "
                              "statement: database is locked")))
        << n.out;
    EXPECT_EQ(n.status, 1);
    const e2e::Outcome d = run({"delete", "--db", db, "-b", "eu"});
    EXPECT_EQ(d.out, error("Could not delete Invite Tokens: Could not execute prepared "
                           "statement: database is locked"));
    EXPECT_EQ(d.status, 1);
    // Readers are not blocked by the writer.
    EXPECT_EQ(run({"list", "--db", db}).status, 0);
    // The commit has to succeed after the failed attempts. "k2" then appears next to "k1", so
    // neither side has lost a row.
    ASSERT_TRUE(holder.exec("COMMIT"));
  }
  EXPECT_EQ(rows(), (Rows{{"k1", "eu"}, {"k2", "us"}}));
}

// ---- list ----

TEST_F(Commands, ListShowsTheHeaderAndOneAlignedRowPerToken) {
  const std::string header = info(std::string(39, ' ') + "invite token (hashed) buckets");
  const e2e::Outcome fresh = run({"list", "--db", "t.db"});
  EXPECT_EQ(fresh.out, header);
  EXPECT_EQ(fresh.status, 0);
  EXPECT_TRUE(exists("t.db"));

  const std::string h = testing_support::sha256Base64("x");
  // One character more than the 60-wide column: such a key is printed whole and without padding,
  // and pushes its buckets to the right.
  const std::string longKey(61, 'K');
  // Replacing the first two characters keeps the keys at 44 characters, so they get 16 spaces.
  // Buckets are split at commas and joined with spaces: ",us" has an empty first name and shows
  // two spaces before "us", and an empty text leaves just the separating space at the end of the
  // line.
  insertRows({{h, "eu,us"},
              {"h2" + h.substr(2), ",us"},
              {"h3" + h.substr(2), ""},
              {longKey, "b"},
              {"h4" + h.substr(2), "qu\"ote,caf\xc3\xa9"}});
  const e2e::Outcome r = run({"list", "--db", "t.db"});
  EXPECT_EQ(r.out, header + info(std::string(16, ' ') + h + " eu us") +
                       info(std::string(16, ' ') + "h2" + h.substr(2) + "  us") +
                       info(std::string(16, ' ') + "h3" + h.substr(2) + " ") +
                       info(longKey + " b") +
                       info(std::string(16, ' ') + "h4" + h.substr(2) +
                            R"( qu\"ote )"
                            "caf\xc3\xa9"));
  EXPECT_EQ(r.status, 0);
}

TEST_F(Commands, ListOfATableOfAnotherLayoutShowsNoRows) {
  // The tool keeps a tokens table that already exists, whatever its columns. Reading its row then
  // fails, and the header is missing from the output, so the rows are read before anything is
  // printed.
  exec(
      "CREATE TABLE tokens (key TEXT, buckets TEXT, extra TEXT);"
      "INSERT INTO tokens VALUES ('k', 'b', 'x');");
  const e2e::Outcome r = run({"list", "--db", "t.db"});
  EXPECT_EQ(r.out, error("Could not get invite tokens from db: Could not read from database: "
                         "sql: expected 3 destination arguments in Scan, not 2"));
  EXPECT_EQ(r.status, 1);
}

// ---- delete ----

TEST_F(Commands, DeleteByBucketRemovesExactBucketNamesOnly) {
  // Deleting "a" takes "k1" and "k3", where it is a whole name in the list, but neither "ab" nor
  // "A". The keys "k5" and "k6" are for the checks below.
  insertRows({{"k1", "a"}, {"k2", "ab"}, {"k3", "b,a"}, {"k4", "A"}, {"k5", "c"}, {"k6", "%"}});
  const e2e::Outcome r = run({"delete", "--db", "t.db", "-b", "a"});
  EXPECT_EQ(r.out, info(R"(Successfully deleted 2 invite token(s) with bucket \"a\")"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(rows(), (Rows{{"k2", "ab"}, {"k4", "A"}, {"k5", "c"}, {"k6", "%"}}));
  // "_" and "%" are wildcards in an SQL LIKE. Here "_" removes nothing although one-letter names
  // are stored, and "%" removes just the bucket of that name. "ab,A" is taken as one name, so it
  // matches neither "ab" nor "A".
  EXPECT_EQ(run({"delete", "--db", "t.db", "-b", "_"}).out,
            info(R"(Successfully deleted 0 invite token(s) with bucket \"_\")"));
  EXPECT_EQ(run({"delete", "--db", "t.db", "-b", "%"}).out,
            info(R"(Successfully deleted 1 invite token(s) with bucket \"%\")"));
  EXPECT_EQ(run({"delete", "--db", "t.db", "-b", "ab,A"}).out,
            info(R"(Successfully deleted 0 invite token(s) with bucket \"ab,A\")"));
}

TEST_F(Commands, DeleteWithBothSelectorsUsesTheBucketAndNeverPrompts) {
  insertRows({{testing_support::sha256Base64("tok"), "eu"}, {"k2", "us"}});
  for (const char* token : {"tok", "-"}) {
    // The first round deletes the row in "us" and the second finds none left. With "-" as the
    // token the input is ready to be read, but no prompt appears, and the row of "tok" is
    // untouched.
    const e2e::Outcome r = run({"delete", "--db", "t.db", "-b", "us", "-t", token}, "tok\n");
    EXPECT_EQ(r.out, info(std::string("Successfully deleted ") + (token[0] == '-' ? "0" : "1") +
                          R"( invite token(s) with bucket \"us\")"));
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_EQ(rows(), (Rows{{testing_support::sha256Base64("tok"), "eu"}}));
}

TEST_F(Commands, DeleteWithoutASelectorComplainsAndShowsItsHelp) {
  // An existing file, even an empty one, is a store to open.
  dir_.write("t.db", "");
  // Empty selectors count as absent. The complaint is written as an error line, yet the command
  // ends with status 0 after its help.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"delete", "--db", "t.db"},
                                               {"delete", "--db", "t.db", "-b", "", "-t", ""}}) {
    const e2e::Outcome r = run(args);
    EXPECT_EQ(r.out, error("You must specify at least parameter") + deleteHelp);
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(Commands, DeleteByTokenFromTheCommandLineUsesItUnchanged) {
  insertRows(
      {{testing_support::sha256Base64("tok"), "eu"}, {testing_support::sha256Base64("-x"), "eu"}});
  struct Case {
    std::string token, message;
  };
  // The order matters: " tok" and "TOK" are tried while "tok" is still stored, so their count of 0
  // shows that the argument is neither trimmed nor changed in case. "-x" is taken as a token,
  // since just a lone "-" asks for the prompt.
  const Case cases[] = {
      {" tok", R"(Successfully deleted 0 invite token(s) with token \" tok\")"},
      {"TOK", R"(Successfully deleted 0 invite token(s) with token \"TOK\")"},
      {"tok", R"(Successfully deleted 1 invite token(s) with token \"tok\")"},
      {"-x", R"(Successfully deleted 1 invite token(s) with token \"-x\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    const e2e::Outcome r = run({"delete", "--db", "t.db", "-t", c.token});
    EXPECT_EQ(r.out, hashLine(c.token) + info(c.message));
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_EQ(rows(), Rows{});
}

TEST_F(Commands, DeleteByTokenAtThePrompt) {
  const std::string prompt = "Enter invite token: ";
  const std::string longToken(10000, 't');
  // The long token checks that a line of 10000 characters is read whole, not cut at some buffer
  // size.
  insertRows({{testing_support::sha256Base64("tok"), "eu"},
              {testing_support::sha256Base64(longToken), "eu"}});
  struct Case {
    std::string input, token, message;
  };
  // White space is trimmed at both ends, including the carriage return and the Unicode spaces
  // U+00A0 and U+3000, but kept inside, as in "t\to k". The Unicode case deletes 0 rows because
  // the first case has already removed "tok"; its hash line still proves the trimming. Text after
  // the first line feed is ignored.
  const Case cases[] = {
      {"  tok \r\n", "tok", R"(Successfully deleted 1 invite token(s) with token \"tok\")"},
      {"\n", "", R"(Successfully deleted 0 invite token(s) with token \"\")"},
      {"\xc2\xa0tok\xe3\x80\x80\n", "tok",
       R"(Successfully deleted 0 invite token(s) with token \"tok\")"},
      {longToken + "\nignored\n", longToken,
       R"(Successfully deleted 1 invite token(s) with token \")" + longToken + R"(\")"},
      {"t\to k\n", "t\to k", R"(Successfully deleted 0 invite token(s) with token \"t\\to k\")"},
  };
  for (const Case& c : cases) {
    // The trace is cut to 20 characters so that a failure does not print the long token.
    SCOPED_TRACE(c.input.substr(0, 20));
    const e2e::Outcome r = run({"delete", "--db", "t.db", "-t", "-"}, c.input);
    EXPECT_EQ(r.out, prompt + hashLine(c.token) + info(c.message));
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_EQ(rows(), Rows{});
}

TEST_F(Commands, DeleteAtThePromptRefusesALineWithoutLineFeed) {
  insertRows({{testing_support::sha256Base64("tok"), "eu"}});
  // A token without its line feed, an empty input and no input given at the call end alike: an
  // error and status 1. The text "tok" would match the stored row, so an unfinished line must not
  // be taken as an answer.
  for (std::optional<std::string> input :
       {std::optional<std::string>("tok"), std::optional<std::string>(""),
        std::optional<std::string>()}) {
    const e2e::Outcome r = run({"delete", "--db", "t.db", "-t", "-"}, input);
    EXPECT_EQ(r.out,
              "Enter invite token: " + error("Could not read string from command line: EOF"));
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_EQ(rows().size(), 1u);
}

// ---- delete-all ----

TEST_F(Commands, DeleteAllEmptiesTheTable) {
  const std::string done = info("Successfully deleted all invite tokens in database");
  // Creates the table without rows: deleting from an empty table is a success and prints the same
  // line as deleting two rows, as the message gives no count.
  insertRows({});
  EXPECT_EQ(run({"delete-all", "--db", "t.db"}).out, done);
  insertRows({{"k1", "a"}, {"k2", "b"}});
  const e2e::Outcome r = run({"delete-all", "--db", "t.db"});
  EXPECT_EQ(r.out, done);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(rows(), Rows{});
}

// ---- the database file after a normal end ----

TEST_F(Commands, ANormalEndFoldsTheLogBackIntoTheFile) {
  ASSERT_EQ(run({"new", "--db", "t.db", "-c", "p.yaml", "-b", "eu"}).status, 0);
  EXPECT_FALSE(exists("t.db-wal"));
  EXPECT_FALSE(exists("t.db-shm"));
  // The journal mode is recorded in the database file, so a later connection still sees "wal".
  // This shows that the tool used a log even though the connection string did not ask for one, and
  // that the missing files above were folded in.
  EXPECT_EQ(e2e::Db(path("t.db")).column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

// A failed step ends the run without closing the database: no checkpoint runs, so the log
// and its index stay beside the file, and the next open reads what was committed before.
TEST_F(Commands, AFailedStepLeavesTheLogBesideTheFile) {
  // `left` lists the rows expected after the failed run.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    Rows left;
  };
  const std::string tok = testing_support::sha256Base64("dravonik_");
  // The cases run in order on one t.db. The first stores the row and fails on its repeat; the
  // other two must find that row and leave it.
  const Case cases[] = {
      // The second token repeats the first, which stays stored.
      {{"new", "-c", "p.yaml", "-b", "eu", "-l", "0", "-n", "2"}, {}, {{tok, "eu"}}},
      {{"delete", "-t", "-"}, "no line feed", {{tok, "eu"}}},
      {{"new", "-c", "missing.yaml", "-b", "eu"}, {}, {{tok, "eu"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--db", "t.db"});
    const e2e::Outcome r = run(args, c.input);
    // The log files are checked before rows() opens the database, so what is seen is the state the
    // tool itself left behind.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(exists("t.db-wal"));
    EXPECT_TRUE(exists("t.db-shm"));
    EXPECT_EQ(rows(), c.left);
  }
  // A run that ends normally folds the log back in.
  ASSERT_EQ(run({"list", "--db", "t.db"}).status, 0);
  EXPECT_FALSE(exists("t.db-wal"));
  EXPECT_FALSE(exists("t.db-shm"));
  EXPECT_EQ(rows(), (Rows{{tok, "eu"}}));
}

}  // namespace
