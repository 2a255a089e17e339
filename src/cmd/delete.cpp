#include "cmd/commands.h"

namespace cmd {

std::string deleteBucket;
std::string deleteToken;

cli::Command deleteCmd{"delete", "Delete Invite Tokens in db by bucket(s) or by key",
                       doDeleteInviteToken};

void registerDelete() {
  rootCmd.addCommand(deleteCmd);
  deleteCmd.addString("bucket", 'b', "",
                      "Delete all invite tokens in the db that belong to the given bucket",
                      &deleteBucket);
  deleteCmd.addString("token", 't', "",
                      "Delete invite token(s) with the specified invite token. Use - to enter "
                      "invite code manually",
                      &deleteToken);
}

void doDeleteInviteToken([[maybe_unused]] cli::Command& cmd,
                         [[maybe_unused]] std::span<const std::string> args) {}

}  // namespace cmd
