#include "cmd/root.h"

#include <cstdlib>
#include <vector>

#include "cmd/commands.h"
#include "log/log.h"

namespace cmd {

std::string dbPath;

cli::Command rootCmd{"quorvane", "A simple cli tool to manage invite tokens for TESSIVO VPN"};

void registerRoot() {
  jsonlog::installProcessLogger();
  rootCmd.persistentFlags()
      .addString("db", 0, "",
                 "Path to sqlite database. Creates a new db if file does not exist (required)",
                 &dbPath)
      .markFilename();
  // Read once, after --db has set dbPath to its empty default; a --db on the command line
  // is applied later and wins, even when empty.
  if (const char* db = std::getenv("DB"); db && *db) dbPath = db;
}

void Execute(int argc, char** argv) {
  // The order of the steps is the order in which suggestions name the commands.
  registerDelete();
  registerDeleteAll();
  registerList();
  registerNew();
  registerRoot();

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (cli::run(rootCmd, args) != 0) std::exit(1);
}

}  // namespace cmd
