// The command line of the quorvane binary: help screens, usage texts, error lines, exit
// statuses, and that a command-line error never touches a database.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e/lines.h"
#include "e2e/run.h"
#include "e2e/screens.h"
#include "tempdir.h"

namespace {

using namespace e2e;  // the expected screens

// The error line of a flag or required-flag failure and the command's usage after it.
std::string failure(const std::string& message, const std::string& usage) {
  return "Error: " + message + "\n" + usage + "\n";
}

std::string unknownCommand(const std::string& word, const std::vector<std::string>& suggested) {
  std::string out = "Error: unknown command \"" + word + "\" for \"quorvane\"\n";
  if (!suggested.empty()) {
    out += "\nDid you mean this?\n";
    for (const std::string& s : suggested) out += "\t" + s + "\n";
    out += "\n";
  }
  return out + "Run 'quorvane --help' for usage.\n";
}

std::string invalidNumber(const std::string& value, const std::string& reason) {
  return failure("invalid argument \"" + value +
                     "\" for \"-n, --number\" flag: parseInt: parsing \"" + value + "\": " + reason,
                 newUsage);
}

// Every file the directory holds, by name.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  return names;
}

// Runs quorvane with `args` in `cwd` (empty: here), with `env` added and no input.
e2e::Outcome quorvane(const std::vector<std::string>& args, const std::string& cwd = {},
                      const std::map<std::string, std::string>& env = {}) {
  e2e::Invocation inv;
  inv.args = args;
  inv.env = env;
  inv.cwd = cwd;
  return e2e::run(inv);
}

// Runs quorvane with `args` and standard output on the file `stdoutPath`, or closed when
// that is empty.
e2e::Outcome quorvaneWithStdout(const std::vector<std::string>& args,
                                const std::string& stdoutPath) {
  e2e::Invocation inv;
  inv.args = args;
  inv.stdoutClosed = stdoutPath.empty();
  inv.stdoutPath = stdoutPath;
  return e2e::run(inv);
}

struct Case {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
  std::map<std::string, std::string> env = {};
};

// Runs each case in a fresh directory, with DB (where a case does not set it) pointing
// into it, and checks that none of them leaves a file there: neither help screens nor
// command-line errors open a database.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    testing_support::TempDir dir;
    std::map<std::string, std::string> env = c.env;
    env.try_emplace("DB", dir.file("env.db"));
    const e2e::Outcome r = quorvane(c.args, dir.path(), env);
    const std::string what = testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{}) << what;
  }
}

TEST(CommandLine, HelpScreens) {
  runCases({
      {{}, rootHelp, "", 0},
      {{"--help"}, rootHelp, "", 0},
      {{"help"}, rootHelp, "", 0},
      {{"--db", "t.db"}, rootHelp, "", 0},
      {{"help", "--db", "t.db"}, rootHelp, "", 0},
      {{"new", "--help"}, newHelp, "", 0},
      {{"help", "new"}, newHelp, "", 0},
      {{"--db", "t.db", "new", "-h"}, newHelp, "", 0},
      {{"new", "-c", "p.yaml", "--help", "extra"}, newHelp, "", 0},
      {{"delete", "--help"}, deleteHelp, "", 0},
      {{"help", "delete"}, deleteHelp, "", 0},
      {{"list", "-h"}, listHelp, "", 0},
      {{"list", "-h", "extra", "words"}, listHelp, "", 0},
      {{"delete-all", "--help"}, deleteAllHelp, "", 0},
      {{"--db", "t.db", "help", "delete-all"}, deleteAllHelp, "", 0},
      {{"help", "help"},
       "Help provides help for any command in the application.\n"
       "Simply type quorvane help [path to command] for full details.\n\n"
       "Usage:\n  quorvane help [command] [flags]\n\n"
       "Flags:\n  -h, --help   help for help\n\n" +
           globalFlags,
       "",
       0},
      // The unknown topic goes to standard error, and the run still succeeds.
      {{"help", "nothing"},
       "",
       "Unknown help topic [`nothing`]\n"
       "Usage:\n  quorvane [command]\n\n" +
           commandList +
           "\nFlags:\n"
           "      --db string   Path to sqlite database. Creates a new db if file does not exist "
           "(required)\n"
           "  -h, --help        help for quorvane\n\n"
           "Use \"quorvane [command] --help\" for more information about a command.\n",
       0},
      {{"help", "new", "extra"}, newHelp, "", 0},
      {{"help", "lst", "x"}, "", "Unknown help topic [`lst` `x`]\n" + rootUsage, 0},
      {{"help", "__complete"}, "", "Unknown help topic [`__complete`]\n" + rootUsage, 0},
      {{"help", "__completeNoDesc", "new"},
       "",
       "Unknown help topic [`__completeNoDesc` `new`]\n" + rootUsage,
       0},
  });
}

TEST(CommandLine, UnknownCommands) {
  runCases({
      {{"de"}, "", unknownCommand("de", {"delete", "delete-all", "new"}), 1},
      {{"xyz"}, "", unknownCommand("xyz", {}), 1},
      {{"lst"}, "", unknownCommand("lst", {"list"}), 1},
      {{"LIST"}, "", unknownCommand("LIST", {"list"}), 1},
      {{"hlp"}, "", unknownCommand("hlp", {}), 1},
      {{"comp"}, "", unknownCommand("comp", {"completion"}), 1},
      // No abbreviation and no completion request command outside a request.
      {{"delet"}, "", unknownCommand("delet", {"delete", "delete-all"}), 1},
      {{"--db", "t.db", "__complete2"}, "", unknownCommand("__complete2", {}), 1},
  });
}

// How flag words are read is tried on the command-line layer's own tree (tests/cli); here
// the flags that quorvane's commands require and the values they refuse.
TEST(CommandLine, FlagErrors) {
  runCases({
      {{"new"},
       "",
       failure("required flag(s) \"buckets\", \"invite-code-parameter\" not set", newUsage),
       1},
      {{"--db", "t.db", "new", "-c", "p.yaml"},
       "",
       failure("required flag(s) \"buckets\" not set", newUsage),
       1},
      {{"new", "-c", "p", "-b", "x", "--number", "abc"},
       "",
       invalidNumber("abc", "invalid syntax"),
       1},
      {{"new", "-c", "p", "-b", "x", "--number", "1__0"},
       "",
       invalidNumber("1__0", "invalid syntax"),
       1},
      {{"new", "-c", "p", "-b", "x", "--number="}, "", invalidNumber("", "invalid syntax"), 1},
      {{"new", "-c", "p", "-b", "x", "-n", "9223372036854775808"},
       "",
       invalidNumber("9223372036854775808", "value out of range"),
       1},
      {{"new", "-c", "p", "-b", "x", "-n", "-9223372036854775809"},
       "",
       invalidNumber("-9223372036854775809", "value out of range"),
       1},
      {{"new", "-c", "p", "-b", "x", "--debug=maybe"},
       "",
       failure("invalid argument \"maybe\" for \"-d, --debug\" flag: parseBool: parsing "
               "\"maybe\": invalid syntax",
               newUsage),
       1},
      {{"new", "-c", "p", "-b", "x", "-l", "0x"},
       "",
       failure("invalid argument \"0x\" for \"-l, --key-length\" flag: parseInt: parsing \"0x\": "
               "invalid syntax",
               newUsage),
       1},
      {{"completion", "bash", "extra"},
       "",
       failure("unknown command \"extra\" for \"quorvane completion bash\"",
               "Usage:\n  quorvane completion bash\n\nFlags:\n"
               "  -h, --help              help for bash\n"
               "      --no-descriptions   disable completion descriptions\n\n" +
                   globalFlags),
       1},
  });
}

TEST(CommandLine, ErrorsTouchNoDatabaseGivenByFlagOrEnvironment) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--db", "t.db", "new"},
           {"new", "--db=t.db", "-c", "p.yaml", "--number", "x", "-b", "b"},
           {"delete", "--db", "t.db", "--nope"},
           {"--db", "t.db", "lst"},
           {"list", "--db", "t.db", "-q"}}) {
    testing_support::TempDir dir;
    const e2e::Outcome r = quorvane(args, dir.path(), {{"DB", dir.file("env.db")}});
    EXPECT_EQ(r.status, 1) << testing::PrintToString(args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(args);
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{}) << testing::PrintToString(args);
  }
}

// Command lines that `new` accepts, and what its flags gave it, as its lines show: the number
// of tokens, the bucket text, the prefix and the length of the random part. --number takes
// 0x (hex), a leading 0 (octal), 0b (binary), "_" between digits and a sign; a value may be
// attached (-n5, -bx), follow "=" or be the next word; the last of repeated values wins; flags
// may come before the command's name. --debug changes no line: debug lines are always written.
TEST(CommandLine, AcceptedNewCommandLines) {
  struct NewCase {
    std::vector<std::string> args;
    int tokens;
    std::string buckets;      // as the line quotes it, between \" and \"
    std::string prefix;       // what each token starts with
    std::size_t randomChars;  // what follows: the Base64 text of --key-length random bytes
  };
  const NewCase cases[] = {
      {{"new", "-c", "p.yaml", "-b", "x"}, 1, "x", "dravonik_", 24},
      {{"-b", "x", "new", "-c=p.yaml"}, 1, "x", "dravonik_", 24},
      {{"new", "-c", "p.yaml", "--number", "0x10", "-b", "x"}, 16, "x", "dravonik_", 24},
      {{"new", "-c", "p.yaml", "--number", "010", "-b", "x"}, 8, "x", "dravonik_", 24},
      {{"new", "-c", "p.yaml", "--number", "1_0", "-b", "x"}, 10, "x", "dravonik_", 24},
      {{"new", "-c", "p.yaml", "-n", "0b11", "-b", "x"}, 3, "x", "dravonik_", 24},
      {{"new", "-c", "p.yaml", "-n", "+2", "-b", "x"}, 2, "x", "dravonik_", 24},
      {{"new", "-c", "p.yaml", "-n", "-3", "-b", "x"}, 0, "x", "dravonik_", 24},
      {{"new", "-c", "p.yaml", "-n5", "-bx", "-l=3"}, 5, "x", "dravonik_", 4},
      {{"new", "-c", "p.yaml", "-dn", "2", "-b=x"}, 2, "x", "dravonik_", 24},
      {{"new", "-c", "p.yaml", "--debug=false", "-d=false", "-b", "x"}, 1, "x", "dravonik_", 24},
      {{"new", "-c", "p.yaml", "--debug", "false", "-b", "x"}, 1, "x", "dravonik_", 24},
      {{"new", "-c", "p.yaml", "--buckets", ""}, 1, "", "dravonik_", 24},
      {{"new", "-c", "p.yaml", "-b", "x", "-b", "y", "--prefix", ""}, 1, "y", "", 24},
      {{"new", "-c", "p.yaml", "-b", "x", "-l0", "-p=fixed_"}, 1, "x", "fixed_", 0},
      {{"new", "-c", "p.yaml", "-b", "x", "--key-length=1", "--prefix=p_"}, 1, "x", "p_", 4},
      {{"new", "-c", "p.yaml", "--buckets=eu,us", "--key-length", "3", "--number=2"},
       2,
       "eu,us",
       "dravonik_",
       4},
  };
  const std::regex generated(
      R"(\{"level":"info","message":"Generated invite token (\S*) for buckets \\"(.*)\\""\}
)");
  for (const NewCase& c : cases) {
    const std::string what = testing::PrintToString(c.args);
    testing_support::TempDir dir;
    dir.write("p.yaml", e2e::readFile(e2e::exampleParameterFile()));
    const e2e::Outcome r = quorvane(c.args, dir.path(), {{"DB", "t.db"}});
    EXPECT_EQ(r.status, 0) << what << r.out;
    EXPECT_EQ(r.err, "") << what;
    int tokens = 0;
    std::size_t lines = 0;
    for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
      ++lines;
      const std::string line = r.out.substr(at, nl - at + 1);
      std::smatch m;
      if (!std::regex_match(line, m, generated)) continue;
      ++tokens;
      const std::string token = m[1];
      EXPECT_TRUE(token.starts_with(c.prefix)) << what << token;
      EXPECT_EQ(token.size(), c.prefix.size() + c.randomChars) << what << token;
      EXPECT_EQ(m[2], c.buckets) << what;
    }
    EXPECT_EQ(tokens, c.tokens) << what;
    EXPECT_EQ(lines, 1u + 4 * static_cast<std::size_t>(c.tokens)) << what;  // the warning first
  }
}

// Command lines the other commands accept, and what their flags gave them: the exact lines and
// the database files there afterwards. Each runs where the DB file env.db exists already.
TEST(CommandLine, AcceptedCommandLines) {
  const std::string header = info(std::string(39, ' ') + "invite token (hashed) buckets");
  const std::string noSelector = e2e::error("You must specify at least parameter") + deleteHelp;
  struct Accepted {
    std::vector<std::string> args;
    std::string out;
    int status;
    std::vector<std::string> files;
  };
  const std::vector<std::string> envOnly{"env.db"}, both{"env.db", "t.db"};
  // A failed step leaves the database open: its log stays beside it.
  const std::vector<std::string> leftOpen{"env.db", "env.db-shm", "env.db-wal"};
  const Accepted cases[] = {
      {{"list", "extra", "words"}, header, 0, envOnly},
      {{"list", "new"}, header, 0, envOnly},
      {{"--db", "t.db", "list"}, header, 0, both},
      {{"list", "--db", "t.db"}, header, 0, both},
      {{"list", "--db=t.db"}, header, 0, both},
      {{"list", "--db="},
       e2e::error("Could not open database: Could not open database (dburi is empty)"),
       1,
       envOnly},
      {{"delete", "-bx"},
       info(R"(Successfully deleted 0 invite token(s) with bucket \"x\")"),
       0,
       envOnly},
      {{"delete", "--token", "-"},
       "Enter invite token: " + e2e::error("Could not read string from command line: EOF"),
       1,
       leftOpen},
      {{"delete", "--", "-b", "x"}, noSelector, 0, envOnly},
      {{"delete", "-b", "", "-t", ""}, noSelector, 0, envOnly},
      {{"delete-all", "--db", "env.db", "words"},
       info("Successfully deleted all invite tokens in database"),
       0,
       envOnly},
  };
  for (const Accepted& c : cases) {
    const std::string what = testing::PrintToString(c.args);
    testing_support::TempDir dir;
    ASSERT_EQ(quorvane({"list", "--db", "env.db"}, dir.path()).status, 0);
    const e2e::Outcome r = quorvane(c.args, dir.path(), {{"DB", "env.db"}});
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(r.status, c.status) << what;
    std::vector<std::string> files = filesIn(dir.path());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files) << what;
  }
}

TEST(CommandLine, CompletionCommands) {
  e2e::Outcome r = quorvane({"completion"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Usage:\n  quorvane completion [command]\n\nAvailable Commands:\n"
                       "  bash        Generate the autocompletion script for bash\n"
                       "  fish        Generate the autocompletion script for fish\n"
                       "  powershell  Generate the autocompletion script for powershell\n"
                       "  zsh         Generate the autocompletion script for zsh\n\n"
                       "Flags:\n  -h, --help   help for completion\n\n" +
                       globalFlags +
                       "\nUse \"quorvane completion [command] --help\" for more information "
                       "about a command.\n"),
            std::string::npos)
      << r.out;
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    r = quorvane({"completion", shell});
    EXPECT_EQ(r.status, 0) << shell;
    EXPECT_EQ(r.err, "") << shell;
    EXPECT_TRUE(r.out.starts_with(std::string("# ") + shell + " completion for quorvane") ||
                r.out.starts_with("#compdef quorvane"))
        << shell;
    EXPECT_NE(r.out.find("__complete "), std::string::npos) << shell;
    r = quorvane({"completion", shell, "--no-descriptions"});
    EXPECT_NE(r.out.find("__completeNoDesc "), std::string::npos) << shell;
  }
}

// A screen or script that cannot be written leaves its notice on standard error and fails
// the run; with a working standard output the same runs succeed (see the tests above).
TEST(CommandLine, LostOutputIsReportedAndFailsTheRun) {
  const std::string full = "write /dev/stdout: no space left on device\n";
  const std::string closed = "write /dev/stdout: bad file descriptor\n";
  const struct {
    std::vector<std::string> args;
    std::string errFull, errClosed;
  } cases[] = {
      {{"--help"}, full, closed},
      {{"help", "new"}, full, closed},
      {{"list", "--help"}, full, closed},
      {{"completion"}, full, closed},
      {{"completion", "bash"}, "Error: " + full, "Error: " + closed},
      {{"completion", "fish"}, "Error: " + full, "Error: " + closed},
      {{"__completeNoDesc", "li"},
       full + "Completion ended with directive 2 (no file names)\n",
       closed + "Completion ended with directive 2 (no file names)\n"},
  };
  for (const auto& c : cases) {
    const std::string what = testing::PrintToString(c.args);
    e2e::Outcome r = quorvaneWithStdout(c.args, "/dev/full");
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.err, c.errFull) << what;
    r = quorvaneWithStdout(c.args, "");
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.err, c.errClosed) << what;
    r = quorvane(c.args);
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_NE(r.out, "") << what;
  }
}

TEST(CommandLine, CompletionRequests) {
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"__complete", "de"},
       "delete\tDelete Invite Tokens in db by bucket(s) or by key\n"
       "delete-all\tDelete all invite tokens in database\n:2\n"},
      {{"__completeNoDesc", ""}, "completion\ndelete\ndelete-all\nhelp\nlist\nnew\n:2\n"},
      {{"__completeNoDesc", "--db", "x.db", "li"}, "list\n:2\n"},
      {{"__completeNoDesc", "new", "-d", "-b", "x", "--"},
       "--db\n--help\n--invite-code-parameter\n--key-length\n--number\n--prefix\n:2\n"},
      {{"__completeNoDesc", "new", ""}, "--buckets\n--invite-code-parameter\n:2\n"},
      {{"__complete", "delete", "--t"},
       "--token\tDelete invite token(s) with the specified invite token. Use - to enter invite "
       "code manually\n:2\n"},
      {{"__complete", "new", "--db", ""}, ":0\n"},
      {{"__complete", "new", "-c", ""}, ":0\n"},
      {{"__complete", "new", "--invite-code-parameter=p"}, ":0\n"},
      {{"__complete", "new", "-n", ""}, ":2\n"},
      {{"__complete", "new", "--prefix", ""}, ":2\n"},
      {{"__completeNoDesc", "completion", ""}, "bash\nfish\npowershell\nzsh\n:2\n"},
      {{"__completeNoDesc", "help", "completion", "f"}, "fish\n:2\n"},
      {{"__complete", "xyz", ""}, ":1\n"},
      // A suggestion block is no part of the one-line diagnostic.
      {{"__complete", "de", ""}, ":1\n"},
      // Nothing past a `--`, after help's too; nothing below a help topic that is no command.
      {{"__complete", "new", "--", ""}, ":2\n"},
      {{"__complete", "help", "--", ""}, ":2\n"},
      {{"__completeNoDesc", "help", "--", "n"}, ":2\n"},
      {{"__completeNoDesc", "help", "completion", "--", ""}, ":2\n"},
      {{"__completeNoDesc", "help", "completion", "zz", ""}, ":2\n"},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    const e2e::Outcome r = quorvane(c.args, dir.path());
    EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{});
  }
}

}  // namespace
