#include "cmd/commands.h"
#include "cmd/db.h"
#include "cmd/root.h"
#include "log/log.h"

namespace cmd {

cli::Command deleteAllCmd{"delete-all", "Delete all invite tokens in database",
                          doDeleteAllInviteTokens};

void registerDeleteAll() { rootCmd.addCommand(deleteAllCmd); }

void doDeleteAllInviteTokens([[maybe_unused]] cli::Command& cmd,
                             [[maybe_unused]] std::span<const std::string> args) {
  storage::Database db = failOnError("Could not open database", storage::OpenDatabase(dbPath));
  failOnError("Could not delete all invite tokens", deleteAllInviteTokens(db));
  jsonlog::infof("Successfully deleted all invite tokens in database");
}

}  // namespace cmd
