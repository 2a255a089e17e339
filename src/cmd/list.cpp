#include "cmd/commands.h"

namespace cmd {

cli::Command listCmd{"list", "List all invite tokens stored in database", doPrintAllInviteTokens};

void registerList() { rootCmd.addCommand(listCmd); }

void doPrintAllInviteTokens([[maybe_unused]] cli::Command& cmd,
                            [[maybe_unused]] std::span<const std::string> args) {}

}  // namespace cmd
