// The run of one command line.
#pragma once

#include <unistd.h>

#include <span>
#include <string>
#include <string_view>

#include "log/log.h"

namespace cmd {

// Builds quorvane's command tree afresh and runs `args` (the words after the program's name)
// on it: help screens and command-line errors go to `outFd` and `errFd`, the commands' JSON
// lines to `log`. `dbFromEnvironment` (DB) names the database unless --db is given. Returns
// the exit status: 0, or 1 after a command-line error or when any line meant for standard
// output was lost. A failed command does not return: it ends the process with status 1.
int execute(std::span<const std::string> args, std::string_view dbFromEnvironment,
            jsonlog::Logger& log, int outFd = STDOUT_FILENO, int errFd = STDERR_FILENO);

}  // namespace cmd
