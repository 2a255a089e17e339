// quorvane's own tree, in process: the start-up steps, DB, and the process-wide variables
// that parsing fills before a handler runs. Flag values and set marks live as long as the
// process, so the runs below build on each other in order.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "cmd/commands.h"
#include "cmd/root.h"

namespace {

int runTree(std::vector<std::string> args, std::string* err = nullptr) {
  const int out = memfd_create("out", 0);
  const int errFd = memfd_create("err", 0);
  cmd::rootCmd.setOutput(out, errFd);
  const int status = cli::run(cmd::rootCmd, args);
  if (err) {
    char buf[8192];
    const ssize_t n = pread(errFd, buf, sizeof buf, 0);
    err->assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  close(out);
  close(errFd);
  return status;
}

TEST(Commands, StartUpAndParsingFillTheVariables) {
  ASSERT_EQ(setenv("DB", "a.db", 1), 0);
  cmd::registerDelete();
  cmd::registerDeleteAll();
  cmd::registerList();
  cmd::registerNew();
  cmd::registerRoot();
  // Only the parsing is under test here: the handlers' own work is tested end to end.
  for (cli::Command* c : cmd::rootCmd.commands())
    c->setHandler([](cli::Command&, std::span<const std::string>) {});

  // The registration order is the order of suggestions; help sorts by name instead.
  std::vector<std::string> names;
  for (const cli::Command* c : cmd::rootCmd.commands()) names.emplace_back(c->name());
  EXPECT_EQ(names, (std::vector<std::string>{"delete", "delete-all", "list", "new"}));

  EXPECT_EQ(cmd::dbPath, "a.db");
  EXPECT_EQ(cmd::tokenPrefix, "dravonik_");
  EXPECT_EQ(cmd::numberOfTokens, 1);
  EXPECT_EQ(cmd::keyLength, 16);
  EXPECT_FALSE(cmd::logDebug);
  EXPECT_EQ(cmd::buckets, "");

  // A --db on the command line wins over DB, even when empty.
  EXPECT_EQ(runTree({"list"}), 0);
  EXPECT_EQ(cmd::dbPath, "a.db");
  EXPECT_EQ(runTree({"list", "--db", "b.db"}), 0);
  EXPECT_EQ(cmd::dbPath, "b.db");
  EXPECT_EQ(runTree({"--db=", "list"}), 0);
  EXPECT_EQ(cmd::dbPath, "");

  EXPECT_EQ(runTree({"-b", "eu,us", "new", "-dn", "5", "-c", "p.yaml", "-l0x20", "-p="}), 0);
  EXPECT_TRUE(cmd::logDebug);
  EXPECT_EQ(cmd::buckets, "eu,us");
  EXPECT_EQ(cmd::numberOfTokens, 5);
  EXPECT_EQ(cmd::inviteCodeParameter, "p.yaml");
  EXPECT_EQ(cmd::keyLength, 32);
  EXPECT_EQ(cmd::tokenPrefix, "=");  // "-p=" has nothing after its "=": the rest is the value

  EXPECT_EQ(runTree({"new", "--debug=false", "--number", "-3", "--buckets", "x", "--buckets", "y"}),
            0);
  EXPECT_FALSE(cmd::logDebug);
  EXPECT_EQ(cmd::numberOfTokens, -3);
  EXPECT_EQ(cmd::buckets, "y");

  EXPECT_EQ(runTree({"delete", "--token", "-", "-b", "north"}), 0);
  EXPECT_EQ(cmd::deleteToken, "-");
  EXPECT_EQ(cmd::deleteBucket, "north");

  std::string err;
  EXPECT_EQ(runTree({"new", "-n", "1__0"}, &err), 1);
  EXPECT_EQ(cmd::numberOfTokens, -3);
  EXPECT_TRUE(
      err.starts_with("Error: invalid argument \"1__0\" for \"-n, --number\" flag: "
                      "parseInt: parsing \"1__0\": invalid syntax\nUsage:\n"))
      << err;
}

}  // namespace
