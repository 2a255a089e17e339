#include "cmd/commands.h"
#include "cmd/root.h"
#include "cmd/utils.h"
#include "log/log.h"
#include "storage/tokens.h"

namespace cmd {

cli::Command deleteAllCmd{"delete-all", "Delete all invite tokens in database",
                          doDeleteAllInviteTokens};

void registerDeleteAll() { rootCmd.addCommand(deleteAllCmd); }

void doDeleteAllInviteTokens([[maybe_unused]] cli::Command& cmd,
                             [[maybe_unused]] std::span<const std::string> args) {
  storage::Database db = failOnError("Could not open database", storage::openDatabase(dbPath));
  failOnError("Could not delete all invite tokens", storage::deleteAllInviteTokens(db));
  jsonlog::infof("Successfully deleted all invite tokens in database");
}

}  // namespace cmd
