/*
 * Writes a final error line and exits with status 1, running no destructors.
 */
#include "cmd/frame.h"

#include <unistd.h>

namespace cmd {

void fail(jsonlog::Logger& log, const Error& err) {
  log.write(jsonlog::Level::Error, err.text());
  _exit(1);
}

}  // namespace cmd
