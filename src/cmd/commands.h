// quorvane's commands. Each builds its own command object, with its own options held by its
// handler; nothing is shared between them but the run's Context.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "log/log.h"

namespace cmd {

// What all commands of one run share: where the JSON lines go, and the database path (--db,
// or DB when that is set and --db is not given).
struct Context {
  jsonlog::Logger& log;
  std::string dbPath;
};

// The debug line of every token hash a command makes (new and delete): the hash, never the
// token.
inline void logTokenHash(jsonlog::Logger& log, std::string_view inviteTokenHashed) {
  log.debugf("SHA265 hashed and base64 encoded invite token (saved in db): %s", inviteTokenHashed);
}

std::unique_ptr<cli::Command> deleteCommand(const Context& ctx);
std::unique_ptr<cli::Command> deleteAllCommand(const Context& ctx);
std::unique_ptr<cli::Command> listCommand(const Context& ctx);
std::unique_ptr<cli::Command> newCommand(const Context& ctx);

}  // namespace cmd
