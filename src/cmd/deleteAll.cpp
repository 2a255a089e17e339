#include "cmd/commands.h"

namespace cmd {

cli::Command deleteAllCmd{"delete-all", "Delete all invite tokens in database",
                          doDeleteAllInviteTokens};

void registerDeleteAll() { rootCmd.addCommand(deleteAllCmd); }

void doDeleteAllInviteTokens([[maybe_unused]] cli::Command& cmd,
                             [[maybe_unused]] std::span<const std::string> args) {}

}  // namespace cmd
