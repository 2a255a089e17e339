#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "os/os.h"

int main(int argc, char** argv) {
  // The process holds plain tokens (made by new, typed at delete's prompt): a crash or an
  // abort must not write them into a core dump.
  os::forbidCoreDumps();
  // A write to a closed pipe ends the process, even when the parent ignored the signal: a
  // reader that went away has seen all it wanted.
  os::defaultBrokenPipeSignal();
  // Past a file-size limit a write then fails with EFBIG, which SQLite reports as an error
  // line, instead of the signal killing the process between printing a token and storing it.
  os::ignoreFileSizeSignal();
  const cmd::Streams streams{
      {STDIN_FILENO, "/dev/stdin"}, {STDOUT_FILENO, "/dev/stdout"}, {STDERR_FILENO, "/dev/stderr"}};
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const char* db = std::getenv("DB");
  // Never destroyed, so that a database a failed command left open (cmd::Result::leftOpen)
  // is still open when the process ends; held by a static, it stays reachable for a leak
  // checker.
  static const cmd::Result* const result =
      new cmd::Result(cmd::execute(args, db ? db : "", streams));
  return result->status;
}
