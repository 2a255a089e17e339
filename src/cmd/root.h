// The run of one command line.
#pragma once

#include <unistd.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "log/log.h"
#include "storage/db.h"

namespace cmd {

// What a run gives back.
struct Result {
  // 0, or 1 after a command-line error, a failed command, or when any line meant for
  // standard output was lost.
  int status = 0;
  // After a failed command, the database it left open. The process is to end without
  // destroying it (see withDatabase); a test may destroy it, which closes the database.
  std::optional<storage::Database> leftOpen;
};

// Builds quorvane's command tree afresh and runs `args` (the words after the program's name)
// on it: help screens and command-line errors go to `outFd` and `errFd`, the commands' JSON
// lines to `log`, the fatal line of a failed command last. `dbFromEnvironment` (DB) names the
// database unless --db is given.
Result execute(std::span<const std::string> args, std::string_view dbFromEnvironment,
               jsonlog::Logger& log, int outFd = STDOUT_FILENO, int errFd = STDERR_FILENO);

}  // namespace cmd
