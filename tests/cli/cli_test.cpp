// The command tree on a small tree of its own: value parsing, the lookup, flag parsing, the
// run's failures and statuses, help layout, suggestions and the completion protocol.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "sink.h"

namespace {

using cli::Command;
using cli::Program;

// What the last handler call saw.
struct Called {
  // Stays empty until a handler runs, which is how the tests tell that none did.
  std::string path;
  std::vector<std::string> args;
};

// tool
//   alpha   --name/-N string "x", --count/-c int, --verbose/-v bool, --force/-f bool,
//           --size int 3, --zeta and --beta string (both required)
//   beta    (no flags of its own)
//   group   (no handler) with child leaf
//   secret  (hidden)
// global: --config string
struct Tree {
  // Declared ahead of the commands, as members are initialised in order and each command with a
  // handler is given `record`. The handler captures `this`, so a Tree has to stay where it was
  // made.
  Called called;
  // Every handler of the tree records its call here.
  const Command::Handler record = [this](Program&, Command& cmd,
                                         std::span<const std::string> args) {
    called.path = cmd.path();
    called.args.assign(args.begin(), args.end());
    return cli::Error();
  };
  Program program{"tool", "A tool to test the command tree"};
  Command& root = program.root();
  Command alpha{"alpha [words]", "Do the first thing", record};
  // The spaces and newlines that end the long description are there on purpose: the help test
  // expects them to be cut off.
  Command beta{"beta", "Do the second thing", record, "Second thing, at length. \n\n"};
  Command group{"group", "Group of commands"};
  Command leaf{"leaf", "A leaf", record};
  Command secret{"secret", "Hidden", record};
  std::string config, name, zeta, betaFlag;
  // These start values differ from the flags' defaults (0, 3 and false), so a test can tell that
  // registering a flag writes its default into the variable before any run.
  std::int64_t count = -1, size = -1;
  bool verbose = true, force = true;

  // Flags are added to alpha after it has joined the root and still take effect, because the tree
  // works on the member itself. A letter of 0 leaves a flag without a short form.
  Tree() {
    root.addCommand(alpha);
    root.addCommand(beta);
    root.addCommand(group);
    root.addCommand(secret);
    group.addCommand(leaf);
    secret.hidden = true;
    // A persistent flag is accepted by the commands below as well, where the usage lists it under
    // "Global Flags".
    root.persistentFlags().addString("config", 0, "", "Config file", &config);
    alpha.addString("name", 'N', "x", "Name to use", &name);
    alpha.addInt("count", 'c', 0, "How many", &count);
    alpha.addBool("verbose", 'v', false, "Talk more", &verbose);
    alpha.addBool("force", 'f', false, "Do it anyway", &force);
    // The newline checks the help layout: the second line of a description is indented to the
    // column where the first one starts.
    alpha.addInt("size", 0, 3, "Size of it\nin bytes", &size);
    alpha.addString("zeta", 0, "", "Last one", &zeta);
    alpha.addString("beta", 0, "", "Second one", &betaFlag);
    // zeta is registered and marked before beta, while the error for missing flags names beta
    // first, so its order is that of the names and not of these calls.
    alpha.markRequired("zeta");
    alpha.markRequired("beta");
  }
};

using testing_support::Sink;

// What one run left behind: its status and the bytes it wrote to each of the two outputs.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the program with two fresh sinks as its outputs. Errors in the command line come back as a
// status; only a failure returned by a handler makes `run` give an error, which counts here as a
// test failure and yields status -1. The message behind EXPECT_TRUE is evaluated only when the
// check fails, so error() is not read from a result that holds a status. The sinks end with this
// call, so a test that writes without it sets the outputs again.
Outcome runOn(Program& program, std::vector<std::string> args) {
  Sink out, err;
  program.setOutput({out.fd(), "/dev/stdout"}, {err.fd(), "/dev/stderr"});
  const auto status = program.run(args);
  EXPECT_TRUE(status) << status.error().text();
  return {status.value_or(-1), out.text(), err.text()};
}

// The usage texts of the test tree, once it has its built-in commands and help flags.
const std::string alphaUsage =
    "Usage:\n"
    "  tool alpha [words] [flags]\n"
    "\n"
    "Flags:\n"
    "      --beta string   Second one\n"
    "  -c, --count int     How many\n"
    "  -f, --force         Do it anyway\n"
    "  -h, --help          help for alpha\n"
    "  -N, --name string   Name to use (default \"x\")\n"
    "      --size int      Size of it\n"
    "                      in bytes (default 3)\n"
    "  -v, --verbose       Talk more\n"
    "      --zeta string   Last one\n"
    "\n"
    "Global Flags:\n"
    "      --config string   Config file\n";

// beta has no flags of its own, so its list holds nothing but the help flag added by the program.
const std::string betaUsage =
    "Usage:\n"
    "  tool beta [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for beta\n"
    "\n"
    "Global Flags:\n"
    "      --config string   Config file\n";

// The hidden command secret is left out, while completion and help, which the program adds itself,
// are sorted in among the others. The name column is 11 wide, followed by a space.
const std::string rootUsage =
    "Usage:\n"
    "  tool [command]\n"
    "\n"
    "Available Commands:\n"
    "  alpha       Do the first thing\n"
    "  beta        Do the second thing\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  group       Group of commands\n"
    "  help        Help about any command\n"
    "\n"
    "Flags:\n"
    "      --config string   Config file\n"
    "  -h, --help            help for tool\n"
    "\n"
    "Use \"tool [command] --help\" for more information about a command.\n";

// Built from rootUsage and so defined after it: the constants of one source file are initialised
// from top to bottom.
const std::string rootScreen = "A tool to test the command tree\n\n" + rootUsage;

// ---- values ----

TEST(ParseInt, AcceptsEveryLiteralForm) {
  // A leading 0 without a letter means octal: "010" is 1*8 + 0 = 8. An underscore may stand
  // between digits or straight after the base prefix, as in "0x_1f" (1*16 + 15 = 31) and "0_7".
  // The lowest value has a magnitude of 2^63, one more than the highest value allows, so the sign
  // has to count in the range check.
  const struct {
    const char* in;
    std::int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"+5", 5},
      {"-3", -3},
      {"0x10", 16},
      {"0X1f", 31},
      {"0x_1f", 31},
      {"010", 8},
      {"0o17", 15},
      {"0O17", 15},
      {"0_7", 7},
      {"0b101", 5},
      {"0B1_1", 3},
      {"1_000", 1000},
      {"-0x8000000000000000", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    const auto got = cli::parseInt(c.in);
    // ASSERT rather than EXPECT, since the next line reads the value, which is undefined when the
    // result holds an error.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseInt, RejectsMalformedAndOversizedLiterals) {
  // Underscores may not be doubled, lead or trail, and "0x_" has no digit at all. "08" fails
  // because 8 is no octal digit, and "1e3" because only integers are read. Surrounding spaces are
  // not trimmed.
  const char* syntax[] = {"",   "-",   "+",   "abc", "1__0", "_1",  "1_",  "0x",  "0x_",
                          "08", "0b2", "0o8", " 1",  "1 ",   "++1", "+-1", "1e3", "0xg"};
  for (const char* in : syntax) {
    const auto got = cli::parseInt(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().text(), std::string("parseInt: parsing \"") + in + "\": invalid syntax");
  }
  // The first two lie one step outside the 64-bit range and the third is 2^64. The last has a
  // stray x after digits that are already too large: the overflow is reported, not the bad
  // character.
  const char* range[] = {"9223372036854775808", "-9223372036854775809", "0x10000000000000000",
                         "99999999999999999999x"};
  for (const char* in : range) {
    const auto got = cli::parseInt(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().text(),
              std::string("parseInt: parsing \"") + in + "\": value out of range");
  }
}

TEST(ParseBool, TakesTheTruthWordsOnly) {
  // Comparing the result with a plain bool also checks for success, as a result that holds an
  // error equals no value.
  for (const char* in : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_EQ(cli::parseBool(in), true);
  for (const char* in : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(cli::parseBool(in), false);
  // Letter case counts: "tRUE" is refused although "true", "True" and "TRUE" pass. The leading
  // space in the last word is not trimmed.
  for (const char* in : {"", "yes", "tRUE", "maybe", " true"}) {
    const auto got = cli::parseBool(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().text(), std::string("parseBool: parsing \"") + in + "\": invalid syntax");
  }
}

// Replacing, inserting and deleting a byte cost one each. From "de" to "new", d becomes n and w is
// added, which makes 2; from "kitten" to "sitting", two letters change and a g is added, which
// makes 3.
TEST(Levenshtein, CountsSingleByteEdits) {
  EXPECT_EQ(cli::levenshtein("", ""), 0u);
  EXPECT_EQ(cli::levenshtein("de", "new"), 2u);
  EXPECT_EQ(cli::levenshtein("lst", "list"), 1u);
  EXPECT_EQ(cli::levenshtein("kitten", "sitting"), 3u);
  EXPECT_EQ(cli::levenshtein("abc", ""), 3u);
}

// ---- flags and lookup ----

TEST(Run, ParsesFlagsInEveryForm) {
  // In "-vfc5" the letters v and f are bool flags and c takes the rest of the group, 5. "--name="
  // gives an empty value in place of the default x. "--zeta" takes "-z" although it looks like a
  // flag. "0x_10" is 16. After "--" nothing is a flag any more, so "-N" and "y" join "word" as
  // positional words, and the "--" itself is dropped.
  Tree t;
  const Outcome r =
      runOn(t.program, {"--config", "c.yaml", "alpha", "-vfc5", "word", "--name=", "--zeta", "-z",
                        "--beta=b", "--size", "0x_10", "--", "-N", "y"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(t.called.path, "tool alpha");
  EXPECT_EQ(t.called.args, (std::vector<std::string>{"word", "-N", "y"}));
  EXPECT_EQ(t.config, "c.yaml");
  EXPECT_TRUE(t.verbose);
  EXPECT_TRUE(t.force);
  EXPECT_EQ(t.count, 5);
  EXPECT_EQ(t.name, "");
  EXPECT_EQ(t.zeta, "-z");
  EXPECT_EQ(t.betaFlag, "b");
  EXPECT_EQ(t.size, 16);
  // changed() reports whether a flag was given on the command line, and an empty value counts as
  // given. The help flag can be looked up like the command's own.
  EXPECT_TRUE(t.alpha.lookupFlag("name")->changed());
  EXPECT_FALSE(t.alpha.lookupFlag("help")->changed());
}

TEST(Run, RegistrationWritesDefaultsAndLastValueWins) {
  Tree t;
  // Read before any run, so these values can only come from the registration in the constructor.
  EXPECT_EQ(t.name, "x");
  EXPECT_EQ(t.count, 0);
  EXPECT_FALSE(t.verbose);
  EXPECT_EQ(t.size, 3);
  // Empty values, written as "--zeta=" or as a word of their own, satisfy a required flag. One "="
  // after a letter is not part of the value, so "-c=7" gives 7; then "-c" takes "-2" despite its
  // dash and wins. Verbose goes false, true, false. A lone "-" and an empty word are positional.
  const Outcome r = runOn(t.program, {"alpha", "--zeta=", "--beta", "", "-c=7", "-c", "-2",
                                      "--verbose=false", "-v=1", "-v=0", "-", ""});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(t.count, -2);
  EXPECT_FALSE(t.verbose);
  EXPECT_EQ(t.called.args, (std::vector<std::string>{"-", ""}));
}

TEST(Run, BoolFlagWithSeparateWordLeavesTheWordPositional) {
  Tree t;
  // A bool flag takes a value only after "=", so "--verbose" alone means true and "false" is
  // handed to the handler as a word.
  const Outcome r = runOn(t.program, {"alpha", "--zeta", "z", "--beta", "b", "--verbose", "false"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(t.verbose);
  EXPECT_EQ(t.called.args, (std::vector<std::string>{"false"}));
}

TEST(Run, LookupRule) {
  // The word that names the command is removed once: in "beta beta alpha" the second beta stays
  // positional. An empty word ahead of the name is passed over and kept as positional. After "--"
  // no word names a command, so the root shows its help with status 0. A hidden command can still
  // be run by name.
  const struct {
    std::vector<std::string> args;
    std::string path;  // empty: no handler ran
    std::vector<std::string> positional;
  } cases[] = {
      // A value flag in front of the name takes the next word when two follow.
      {{"--config", "beta"}, "", {}},
      {{"--config", "c", "beta"}, "tool beta", {}},
      {{"--config", "c", "beta", "x"}, "tool beta", {"x"}},
      {{"--config=c", "beta", "x"}, "tool beta", {"x"}},
      {{"beta", "beta", "alpha"}, "tool beta", {"beta", "alpha"}},
      {{"group", "leaf", "w"}, "tool group leaf", {"w"}},
      {{"group", "--config", "c", "leaf"}, "tool group leaf", {}},
      // Below the root an unknown word is positional, and a command without handler
      // prints its help.
      {{"group", "nope"}, "", {}},
      {{"--", "beta"}, "", {}},
      {{"", "beta"}, "tool beta", {""}},
      {{"secret"}, "tool secret", {}},
  };
  for (const auto& c : cases) {
    // A new tree for each case, because the record of the last call and the flag variables keep
    // what a run left in them.
    Tree t;
    const Outcome r = runOn(t.program, c.args);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(t.called.path, c.path) << testing::PrintToString(c.args);
    if (!c.path.empty()) {
      EXPECT_EQ(t.called.args, c.positional) << testing::PrintToString(c.args);
    }
  }
}

// Flags in front of a command's name: the lookup passes over them by its own rule (a word
// of `--name` or `-x` form takes the next word unless it names a bool flag, whatever the
// flag; `-=` and a longer group pass by themselves), then the command found parses them.
TEST(Run, LookupPassesOverFlagsTheWayItsRuleSays) {
  // Which usage follows the error shows which command the lookup found. In "--nope beta" the name
  // stands where the flag's value would, so the root parses the words and fails; in "--nope x
  // beta" the flag takes x and beta is found. "-qz" passes alone, so beta is found there too. In
  // "--config -- beta" the "--" is the flag's value and does not end the flags.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string path;  // the handler that ran, if any
    std::vector<std::string> positional;
    std::string err;
    // Has a default so that the cases that write nothing to the output can leave it off.
    std::string out = {};
  } cases[] = {
      {{"--nope", "beta"}, 1, "", {}, "Error: unknown flag: --nope\n" + rootUsage + "\n"},
      {{"--nope", "x", "beta"}, 1, "", {}, "Error: unknown flag: --nope\n" + betaUsage + "\n"},
      {{"-q", "x", "beta"},
       1,
       "",
       {},
       "Error: unknown shorthand flag: 'q' in -q\n" + betaUsage + "\n"},
      {{"-qz", "beta"},
       1,
       "",
       {},
       "Error: unknown shorthand flag: 'q' in -qz\n" + betaUsage + "\n"},
      {{"---x", "y", "beta"}, 1, "", {}, "Error: bad flag syntax: ---x\n" + betaUsage + "\n"},
      {{"-=", "beta"}, 1, "", {}, "Error: unknown shorthand flag: '=' in -=\n" + betaUsage + "\n"},
      {{"--config", "--", "beta"}, 0, "tool beta", {}, ""},
      {{"--config=c", "-", "", "beta", "-"}, 0, "tool beta", {"-", "", "-"}, ""},
      {{"beta", "--config"},
       1,
       "",
       {},
       "Error: flag needs an argument: --config\n" + betaUsage + "\n"},
      {{"--config"}, 1, "", {}, "Error: flag needs an argument: --config\n" + rootUsage + "\n"},
      // The help flag, unknown to the lookup, takes the name: the root's screen.
      {{"-h", "beta"}, 0, "", {}, "", rootScreen},
      {{"--help", "beta"}, 0, "", {}, "", rootScreen},
  };
  for (const auto& c : cases) {
    Tree t;
    const Outcome r = runOn(t.program, c.args);
    const std::string what = testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(t.called.path, c.path) << what;
    EXPECT_EQ(t.called.args, c.positional) << what;
    EXPECT_EQ(r.out, c.out) << what;
  }
}

// Below the root the help flag is still unknown to the lookup, so `-h` takes the next word.
TEST(Run, LookupDoesNotKnowTheHelpFlag) {
  Tree t;
  const Outcome r = runOn(t.program, {"group", "-h", "leaf"});
  EXPECT_EQ(r.status, 0);
  // leaf was passed over as the value of "-h", so group is the command that parses the words.
  // There "-h" is a known flag, and the help shown is group's, not leaf's.
  EXPECT_TRUE(r.out.starts_with("Group of commands\n\nUsage:\n  tool group [command]\n")) << r.out;
  EXPECT_EQ(t.called.path, "");
}

TEST(Run, CommandLineErrorsWriteTheirLineAndTheUsage) {
  // A group is read letter by letter and the error quotes what is left of it: "-vx" accepts v and
  // then complains about "-x". An "=" with nothing behind it is taken for a letter, so "-v=" fails
  // on '=', while "-v=maybe" passes "maybe" as the value. A flag with a short form is named by
  // both forms in a bad value's message. Words after "--" set no flags, so both required ones are
  // still missing there.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"beta", "--nope=1"}, "unknown flag: --nope"},
      {{"beta", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"alpha", "-vx"}, "unknown shorthand flag: 'x' in -x"},
      {{"alpha", "-v="}, "unknown shorthand flag: '=' in -="},
      {{"alpha", "--name"}, "flag needs an argument: --name"},
      {{"alpha", "-vN"}, "flag needs an argument: 'N' in -N"},
      {{"beta", "---x"}, "bad flag syntax: ---x"},
      {{"beta", "--=x"}, "bad flag syntax: --=x"},
      {{"alpha", "--count", "abc"},
       "invalid argument \"abc\" for \"-c, --count\" flag: parseInt: parsing \"abc\": invalid "
       "syntax"},
      {{"alpha", "--size="},
       "invalid argument \"\" for \"--size\" flag: parseInt: parsing \"\": invalid syntax"},
      {{"alpha", "-v=maybe"},
       "invalid argument \"maybe\" for \"-v, --verbose\" flag: parseBool: parsing \"maybe\": "
       "invalid syntax"},
      {{"alpha"}, "required flag(s) \"beta\", \"zeta\" not set"},
      {{"alpha", "--beta", "b"}, "required flag(s) \"zeta\" not set"},
      {{"alpha", "--", "--beta", "b", "--zeta", "z"},
       "required flag(s) \"beta\", \"zeta\" not set"},
  };
  for (const auto& c : cases) {
    Tree t;
    const Outcome r = runOn(t.program, c.args);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.out, "") << c.error;
    // The usage is that of the command found, which in these cases is the first word; the error
    // output ends with one more newline after it.
    const std::string& usage = c.args[0] == "alpha" ? alphaUsage : betaUsage;
    EXPECT_EQ(r.err, "Error: " + c.error + "\n" + usage + "\n");
    EXPECT_EQ(t.called.path, "") << c.error;
  }
}

TEST(Run, ParsingStopsAtTheFirstError) {
  Tree t;
  // Flags are written as they are parsed and not undone by a later error: the count of 9 stays,
  // while "-N late", behind the unknown flag, is not reached and the name keeps its default.
  const Outcome r = runOn(t.program, {"alpha", "-c", "9", "--nope", "-N", "late"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(t.count, 9);
  EXPECT_EQ(t.name, "x");
}

TEST(Run, UnknownRootWordSuggestsInOrderOfAddition) {
  Tree t;
  // The unknown word is reported although "--help" follows, so this error comes before the help
  // request. "--config" takes c, which leaves "alph" as the word in the command's place. It is one
  // edit away from alpha. This error points to the help and does not print the usage.
  const Outcome r = runOn(t.program, {"--config", "c", "alph", "--help"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: unknown command \"alph\" for \"tool\"\n\nDid you mean this?\n\talpha\n\n"
            "Run 'tool --help' for usage.\n");
  // With no name close enough, the whole "Did you mean this?" paragraph is left out.
  const Outcome none = runOn(t.program, {"zzzzzz"});
  EXPECT_EQ(none.err,
            "Error: unknown command \"zzzzzz\" for \"tool\"\nRun 'tool --help' for usage.\n");
}

TEST(Suggestions, DistanceOrPrefixCaseInsensitiveNeverHiddenOrHelp) {
  Tree t;
  runOn(t.program, {"beta"});  // adds help and completion
  using V = std::vector<std::string>;
  // A name is suggested when the typed word is a prefix of it or at most a few edits away, with
  // letter case ignored: "a" is far from alpha in edits but is its prefix, and "alhpa" differs
  // from it in two letters. "secrt" is one edit from the hidden secret and "hel" a prefix of help,
  // yet neither is suggested.
  EXPECT_EQ(t.root.suggestionsFor("BETA"), V{"beta"});
  EXPECT_EQ(t.root.suggestionsFor("a"), V{"alpha"});
  EXPECT_EQ(t.root.suggestionsFor("bet"), V{"beta"});
  EXPECT_EQ(t.root.suggestionsFor("alhpa"), V{"alpha"});
  EXPECT_EQ(t.root.suggestionsFor("gr"), V{"group"});
  EXPECT_EQ(t.root.suggestionsFor("secrt"), V{});
  EXPECT_EQ(t.root.suggestionsFor("hel"), V{});
  EXPECT_EQ(t.root.suggestionsFor("com"), V{"completion"});
}

// A handler that captures its own options: each run sees what its own words gave. An empty
// name fails.
struct Greeter {
  struct Options {
    std::string name;
    std::int64_t times = 0;
  };
  // The flags write into this member and the handler reads it when it runs, so it sees the values
  // after parsing.
  Options options;
  std::vector<std::string> greetings;
  Program program{"greeter", "Greets"};
  Command hello{"hello", "Says hello",
                [this](Program&, Command&, std::span<const std::string> args) {
                  // Returning an error, unlike a bad command line, is not reported by the program
                  // but given back to the caller of run.
                  if (options.name.empty()) return cli::Error("nobody to greet");
                  std::string line = "hello " + options.name;
                  for (const std::string& a : args) line += " " + a;
                  // A count of 0 succeeds without recording a greeting, which the test of repeated
                  // runs uses.
                  for (std::int64_t i = 0; i < options.times; ++i) greetings.push_back(line);
                  return cli::Error();
                }};
  Greeter() {
    program.root().addCommand(hello);
    hello.addString("name", 'n', "world", "Whom to greet", &options.name);
    hello.addInt("times", 't', 1, "How often", &options.times);
  }
};

TEST(Run, RunsAgainOnFreshTreesAndOnTheSameTree) {
  using V = std::vector<std::string>;
  // The second round builds new trees and expects the same results, which would fail if a run left
  // state outside its own tree.
  for (int round = 0; round < 2; ++round) {
    Greeter first;
    EXPECT_EQ(runOn(first.program, {"hello", "-t", "2", "there"}).status, 0);
    EXPECT_EQ(first.greetings, (V{"hello world there", "hello world there"}));
    Greeter second;
    // The bad number stops the run in parsing and leaves the count at its default of 1, so the
    // next run greets exactly once.
    EXPECT_EQ(runOn(second.program, {"hello", "--times", "x"}).status, 1);
    EXPECT_EQ(runOn(second.program, {"hello", "--name=you"}).status, 0);
    EXPECT_EQ(second.greetings, V{"hello you"});
    // The same tree again: flags keep what earlier runs gave them.
    EXPECT_EQ(runOn(second.program, {"hello", "-t0"}).status, 0);
    // The name "you" is still there from an earlier run, and so would be the count of 0 from the
    // run just before, hence the explicit "-t 1". The list has grown by one line, which shows that
    // "-t0" added none.
    EXPECT_EQ(runOn(second.program, {"hello", "-t", "1", "again"}).status, 0);
    EXPECT_EQ(second.greetings, (V{"hello you", "hello you again"}));
    const Outcome help = runOn(second.program, {"help"});
    EXPECT_EQ(help.out,
              "Greets\n\nUsage:\n  greeter [command]\n\nAvailable Commands:\n"
              "  completion  Generate the autocompletion script for the specified shell\n"
              "  hello       Says hello\n"
              "  help        Help about any command\n\n"
              "Flags:\n  -h, --help   help for greeter\n\n"
              "Use \"greeter [command] --help\" for more information about a command.\n");
  }
}

// A failure the handler returns ends the run: run gives it back written nowhere, for the
// caller to report, and the next run of the tree starts afresh.
TEST(Run, AHandlerFailureComesBackUnwritten) {
  Greeter g;
  Sink out, err;
  g.program.setOutput({out.fd(), "/dev/stdout"}, {err.fd(), "/dev/stderr"});
  // Calls run directly, since runOn would count a returned failure as a failure of the test.
  const auto failed = g.program.run(std::vector<std::string>{"hello", "--name="});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "nobody to greet");
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(err.text(), "");
  // Equal to 0 only if the run gave a status, so this also checks that the earlier failure is not
  // returned again.
  EXPECT_EQ(g.program.run(std::vector<std::string>{"hello", "--name=you"}), 0);
  EXPECT_EQ(g.greetings, std::vector<std::string>{"hello you"});
}

// Every write of the tree to its output: a failure leaves its notice, which names the output
// as setOutput named it, on the error output, the run goes on, and its status becomes 1.
TEST(Run, LostOutputFailsTheRun) {
  const std::string full = "write the output: no space left on device\n";
  const std::string closed = "write the output: bad file descriptor\n";
  const std::string request = "Completion ended with directive 2 (no file names)\n";
  // The three texts are what the error output holds when the output is full, when it is closed and
  // when it works. The helper case shows that the run goes on: its "after" follows the notice. The
  // completion script's notice carries an "Error: " prefix, and a completion request still writes
  // its closing line after the notice.
  const struct {
    std::vector<std::string> args;
    std::string errFull, errClosed, errWorking;
  } cases[] = {
      {{"--help"}, full, closed, ""},
      {{"help", "alpha"}, full, closed, ""},
      {{"group"}, full, closed, ""},
      {{"helper"}, full + "after\n", closed + "after\n", "after\n"},
      {{"completion", "fish"}, "Error: " + full, "Error: " + closed, ""},
      {{"__complete", "gr"}, full + request, closed + request, request},
  };
  for (const auto& c : cases) {
    const std::string what = testing::PrintToString(c.args);
    for (const bool isFull : {true, false}) {
      Tree t;
      // A handler that shows its command's help screen, then goes on.
      Command helper{"helper", "Shows its help",
                     [](Program& program, Command& cmd, std::span<const std::string>) {
                       program.help(cmd);
                       program.writeErr("after\n");
                     }};
      t.root.addCommand(helper);
      // Made before the output is opened and closed below; made later, it could be given the freed
      // descriptor number, and the writes meant to fail would succeed.
      Sink err;
      // Writing to /dev/full fails with "no space left on device" on Linux. For the other case the
      // descriptor is closed at once, so a write to its number fails as a bad descriptor.
      int out = open(isFull ? "/dev/full" : "/dev/null", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(out, 0);
      if (!isFull) close(out);  // the number of a closed descriptor
      t.program.setOutput({out, "the output"}, {err.fd(), "the error output"});
      EXPECT_EQ(t.program.run(c.args), 1) << what;
      // Only the full device is still open here; the other descriptor was closed before the run,
      // and its number may belong to something else by now.
      if (isFull) close(out);
      EXPECT_EQ(err.text(), isFull ? c.errFull : c.errClosed) << what;
      // And the same tree with a working output.
      const Outcome r = runOn(t.program, c.args);
      // The lost output counts for its own run only: with a working output the same tree gives
      // status 0 again.
      EXPECT_EQ(r.status, 0) << what;
      EXPECT_EQ(r.err, c.errWorking) << what;
      EXPECT_NE(r.out, "") << what;
    }
  }
}

// ---- help ----

TEST(Help, ScreenLayout) {
  Tree t;
  Outcome r = runOn(t.program, {"alpha", "-h", "--nothing-else-matters"});
  // Parsing fails on the unknown flag before the help request is looked at.
  EXPECT_EQ(r.status, 1);
  // Here the help request wins over the missing required flags: alpha shows its screen with status
  // 0 although neither beta nor zeta is given.
  r = runOn(t.program, {"alpha", "extra", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string("Do the first thing\n\n") + alphaUsage);
  EXPECT_EQ(t.called.path, "");
}

TEST(Help, RootScreenListsVisibleCommandsSorted) {
  Tree t;
  // With no words the root is the command found, and having no handler it shows its help, which is
  // no error.
  const Outcome r = runOn(t.program, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, rootScreen);
}

TEST(Help, NameColumnGrowsWithTheLongestName) {
  Tree t;
  // The name has 18 letters, more than the usual column of 11, so the column becomes 18 wide: this
  // name is followed by one space and leaf by 15.
  Command longer{"a-rather-long-name", "Long", t.record};
  t.group.addCommand(longer);
  const Outcome r = runOn(t.program, {"group"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Group of commands\n"
            "\n"
            "Usage:\n"
            "  tool group [command]\n"
            "\n"
            "Available Commands:\n"
            "  a-rather-long-name Long\n"
            "  leaf               A leaf\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for group\n"
            "\n"
            "Global Flags:\n"
            "      --config string   Config file\n"
            "\n"
            "Use \"tool group [command] --help\" for more information about a command.\n");
}

TEST(Help, DescriptionLosesTrailingSpaceAndHelpIsAnOperation) {
  Tree t;
  Outcome r = runOn(t.program, {"beta", "-h"});
  EXPECT_TRUE(r.out.starts_with("Second thing, at length.\n\nUsage:\n  tool beta [flags]\n"))
      << r.out;
  Sink out, err;
  t.program.setOutput({out.fd(), "/dev/stdout"}, {err.fd(), "/dev/stderr"});
  // Called outside a run, help writes the same screen as a request for it on the command line, to
  // the outputs set just above.
  t.program.help(t.alpha);
  EXPECT_EQ(out.text(), std::string("Do the first thing\n\n") + alphaUsage);
}

TEST(HelpCommand, ShowsTheNamedScreenOrAnUnknownTopic) {
  Tree t;
  // alpha has no command below it, so the word after it is ignored and alpha's screen is shown.
  Outcome r = runOn(t.program, {"help", "alpha", "more"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("Do the first thing\n\n") + alphaUsage);

  // An unknown topic goes to the error output, followed by the root's usage, but the status stays
  // 0.
  r = runOn(t.program, {"help", "nothing", "here"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Unknown help topic [`nothing` `here`]\n" + rootUsage);

  // The long text of the help command contains the program's name, here "tool", so it is made for
  // each program.
  r = runOn(t.program, {"help", "help"});
  EXPECT_TRUE(
      r.out.starts_with("Help provides help for any command in the application.\n"
                        "Simply type tool help [path to command] for full details.\n\n"
                        "Usage:\n  tool help [command] [flags]\n"))
      << r.out;
}

TEST(Completion, ShellCommandsTakeNoWords) {
  Tree t;
  // Unlike alpha or beta, which take further words as positional, a shell's command refuses them
  // and names the first one as an unknown command.
  Outcome r = runOn(t.program, {"completion", "zsh", "extra"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.starts_with("Error: unknown command \"extra\" for \"tool completion zsh\"\nUsage:\n"
                        "  tool completion zsh [flags]\n"))
      << r.err;
  Tree other;
  r = runOn(other.program, {"completion", "bash", "-h"});
  // The usage line for bash ends without "[flags]", which the one for zsh above has.
  EXPECT_NE(r.out.find("Usage:\n  tool completion bash\n\nFlags:\n"), std::string::npos);
}

// Each script in full, as the program "my-tool" writes it (its name made a shell identifier
// where one is needed): tests/cli/expected holds them. With --no-descriptions a script is the
// same but for the request it sends. Whether the scripts work is tried in the real shells
// (tests/completion).
TEST(Completion, ScriptsAreWrittenByteForByte) {
  const struct {
    const char* shell;
    const char* file;
  } cases[] = {
      {"bash", "bash.sh"},
      {"zsh", "zsh.zsh"},
      {"fish", "fish.fish"},
      {"powershell", "powershell.ps1"},
  };
  for (const auto& c : cases) {
    // The directory macro has to be a string literal, as it is joined with "/" at compile time.
    std::ifstream in(std::string(QV_CLI_EXPECTED_DIR "/") + c.file, std::ios::binary);
    ASSERT_TRUE(in) << c.file;
    const std::string script{std::istreambuf_iterator<char>(in), {}};
    // The request has to occur exactly once in the script; otherwise the replacement below could
    // change the wrong place or leave a second one as it was.
    const std::size_t request = script.find(" __complete ");
    ASSERT_NE(request, std::string::npos) << c.file;
    ASSERT_EQ(script.find(" __complete ", request + 1), std::string::npos) << c.file;
    std::string noDescriptions = script;
    // The 12 characters replaced are the ten of "__complete" and the space on either side.
    noDescriptions.replace(request, 12, " __completeNoDesc ");
    for (const bool descriptions : {true, false}) {
      Program program{"my-tool", "A tool"};
      std::vector<std::string> args{"completion", c.shell};
      if (!descriptions) args.emplace_back("--no-descriptions");
      const Outcome r = runOn(program, args);
      EXPECT_EQ(r.status, 0) << c.shell;
      EXPECT_EQ(r.err, "") << c.shell;
      EXPECT_EQ(r.out, descriptions ? script : noDescriptions) << c.shell << descriptions;
    }
  }
}

TEST(Completion, RequestCommandExistsOnlyInItsRun) {
  Tree t;
  // This run does have the request command. The runs that follow use the same tree, so they show
  // that it was taken out again afterwards.
  Outcome r = runOn(t.program, {"__complete", ""});
  EXPECT_EQ(r.status, 0);
  for (const char* name : {"__complete", "__completeNoDesc"}) {
    r = runOn(t.program, {"help", name});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Unknown help topic [`" + std::string(name) + "`]\nUsage:\n"))
        << r.err;
    // Neither found below the root nor suggested.
    r = runOn(t.program, {"group", name});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("Group of commands\n")) << r.out;
    // Without its first underscore the word is one edit away from the request command, close
    // enough for a suggestion if the command were still in the tree.
    const std::string typo = std::string(name).substr(1);
    r = runOn(t.program, {typo});
    EXPECT_EQ(r.err, "Error: unknown command \"" + typo +
                         "\" for \"tool\"\nRun 'tool --help' for usage.\n");
    // Completes the five letters "__com" as a help topic. Even while a request is being answered,
    // the request command is not offered: only the directive line comes back.
    r = runOn(t.program, {"__complete", "help", std::string(name).substr(0, 5)});
    EXPECT_EQ(r.out, ":2\n");
  }
  r = runOn(t.program, {"--help"});
  EXPECT_EQ(r.out.find("__complete"), std::string::npos);
}

TEST(Completion, Protocol) {
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"__complete", ""},
       "alpha\tDo the first thing\nbeta\tDo the second thing\ncompletion\tGenerate the "
       "autocompletion script for the specified shell\ngroup\tGroup of commands\nhelp\tHelp "
       "about any command\n:2\n"},
      {{"__completeNoDesc", "--config", "c", "g"}, "group\n:2\n"},
      {{"__complete", "group", "l"}, "leaf\tA leaf\n:2\n"},
      {{"__complete", "help", "gr"}, "group\tGroup of commands\n:2\n"},
      {{"__complete", "help", "group", ""}, "leaf\tA leaf\n:2\n"},
      // A help topic that names no command offers nothing below it.
      {{"__complete", "help", "group", "zz", ""}, ":2\n"},
      {{"__complete", "alpha", "--n"}, "--name\tName to use\n:2\n"},
      // A description of several lines is sent by its first line: the protocol is one line a
      // candidate.
      {{"__complete", "alpha", "--s"}, "--size\tSize of it\n:2\n"},
      {{"__completeNoDesc", "alpha", "-N", "y", "-v", "--"},
       "--beta\n--config\n--count\n--force\n--help\n--size\n--zeta\n:2\n"},
      {{"__completeNoDesc", "alpha", "-"},
       "--beta\n--config\n--count\n-c\n--force\n-f\n--help\n-h\n--name\n-N\n--size\n"
       "--verbose\n-v\n--zeta\n:2\n"},
      // A leaf offers its missing required flags when nothing is typed.
      {{"__completeNoDesc", "alpha", "--zeta", "z", ""}, "--beta\n:2\n"},
      // ... but none after a `--` that ends the flags; one taken as a value ends nothing.
      {{"__complete", "alpha", "--", ""}, ":2\n"},
      {{"__complete", "alpha", "--zeta", "z", "--", "w", ""}, ":2\n"},
      {{"__completeNoDesc", "alpha", "--zeta", "--", ""}, "--beta\n:2\n"},
      {{"__completeNoDesc", "alpha", "-N", "--", ""}, "--beta\n--zeta\n:2\n"},
      // Flag values: no candidates; file names only for a file flag.
      {{"__complete", "alpha", "--name", ""}, ":2\n"},
      {{"__complete", "alpha", "-vN", ""}, ":2\n"},
      {{"__complete", "--config", ""}, ":0\n"},
      {{"__complete", "alpha", "--config=x"}, ":0\n"},
      {{"__complete", "alpha", "--", "-"}, ":2\n"},
      {{"__complete", "nothing", ""}, ":1\n"},
      // The words before the cursor are read as the run would parse them: an unknown long
      // flag takes no value, an unknown letter ends its group, a value flag takes the next
      // word whatever it is, and a group's value flag takes the rest of the group.
      {{"__complete", "alpha", "--nope", "-N", ""}, ":2\n"},
      {{"__completeNoDesc", "alpha", "-qv", "--v"}, "--verbose\n:2\n"},
      {{"__completeNoDesc", "alpha", "-vq", "--v"}, ":2\n"},
      {{"__completeNoDesc", "alpha", "---zeta", "z", ""}, "--beta\n--zeta\n:2\n"},
      {{"__completeNoDesc", "alpha", "--zeta", "--beta", ""}, "--beta\n:2\n"},
      {{"__completeNoDesc", "alpha", "-cN", ""}, "--beta\n--zeta\n:2\n"},
      {{"__completeNoDesc", "alpha", "-N=x", "--n"}, ":2\n"},
      {{"__completeNoDesc", "alpha", "-vc", ""}, ":2\n"},
      {{"__completeNoDesc", "--config", "x", "alpha", "--zeta=z", "--beta", "b", ""}, ":2\n"},
      // After `--` no word names a command.
      {{"__complete", "--", "b"}, ":2\n"},
      {{"__complete", "group", "--", "l"}, ":2\n"},
      // ... nor after help's, though a topic after it would still be shown: completion stops
      // at a `--` whatever the command.
      {{"__complete", "help", "--", ""}, ":2\n"},
      {{"__complete", "help", "--", "gr"}, ":2\n"},
      {{"__complete", "help", "group", "--", ""}, ":2\n"},
      {{"__complete", "help", "--", "-"}, ":2\n"},
      // The request command may follow flags of the root, like any command.
      {{"--config", "c", "__completeNoDesc", "g"}, "group\n:2\n"},
  };
  for (const auto& c : cases) {
    Tree t;
    t.root.persistentFlags().lookup("config")->markFilename();
    const Outcome r = runOn(t.program, c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(t.called.path, "");
  }
}

// The diagnostic on standard error is one line, also for a lookup error whose message goes on
// with suggestions.
TEST(Completion, TheDiagnosticIsOneLine) {
  const struct {
    std::vector<std::string> args;
    std::string out, err;
  } cases[] = {
      {{"__complete", "alph", ""},
       ":1\n",
       "Completion ended with directive 1 (error): unknown command \"alph\" for \"tool\"\n"},
      {{"__complete", "nothing", "x", ""},
       ":1\n",
       "Completion ended with directive 1 (error): unknown command \"nothing\" for \"tool\"\n"},
      {{"__complete", "--config", ""},
       ":0\n",
       "Completion ended with directive 0 (file names when nothing matched)\n"},
      {{"__complete", "alpha", "--s"},
       "--size\tSize of it\n:2\n",
       "Completion ended with directive 2 (no file names)\n"},
  };
  for (const auto& c : cases) {
    Tree t;
    t.root.persistentFlags().lookup("config")->markFilename();
    const Outcome r = runOn(t.program, c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
  }
}

}  // namespace
