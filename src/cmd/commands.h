// quorvane's commands. Each builds its own command object, with its own options held by its
// handler; nothing is shared between them but the run's Context.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "cmd/root.h"
#include "log/log.h"
#include "storage/db.h"

namespace cmd {

// What all commands of one run share: its streams, the logger that writes its JSON lines to
// streams.out, the database path (--db, or DB when that is set and --db is not given), and
// the database that a failed command left open (see withDatabase).
struct Context {
  const Streams& streams;
  jsonlog::Logger& log;
  std::string dbPath;
  std::optional<storage::Database> leftOpen;
};

// The debug line of every token hash a command makes (new and delete): the hash, never the
// token. "SHA265" stands for SHA-256: the bytes are relied on by scripts; do not correct
// them.
inline void logTokenHash(jsonlog::Logger& log, std::string_view inviteTokenHashed) {
  log.debugf("SHA265 hashed and base64 encoded invite token (saved in db): %s", inviteTokenHashed);
}

std::unique_ptr<cli::Command> deleteCommand(Context& ctx);
std::unique_ptr<cli::Command> deleteAllCommand(Context& ctx);
std::unique_ptr<cli::Command> listCommand(Context& ctx);
std::unique_ptr<cli::Command> newCommand(Context& ctx);

}  // namespace cmd
