// The root command and the run of the command line.
#pragma once

#include <string>

namespace cmd {

// --db, or DB when that is set and --db is not given.
extern std::string dbPath;

// Builds the command tree, runs the command named by argv[1..] and returns when its handler
// returns; ends the process with status 1 after a command-line error.
void Execute(int argc, char** argv);

}  // namespace cmd
