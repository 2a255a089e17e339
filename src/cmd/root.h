// The run of one command line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "os/os.h"
#include "storage/db.h"

namespace cmd {

// The streams a run reads and writes, each with the name its errors give it: the token
// typed at the prompt comes from `in`; JSON lines, help screens and the prompt go to `out`;
// command-line errors, usage texts and the notices of lost lines to `err`.
struct Streams {
  os::Stream in;
  os::Stream out;
  os::Stream err;
};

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
// on it, on `streams` (see Streams); the fatal line of a failed command comes last.
// `dbFromEnvironment` (DB) names the database unless --db is given.
Result execute(std::span<const std::string> args, std::string_view dbFromEnvironment,
               const Streams& streams);

}  // namespace cmd
