#include "cmd/commands.h"

namespace cmd {

bool logDebug;
std::string inviteCodeParameter;
std::string tokenPrefix;
std::string buckets;
std::int64_t numberOfTokens;
std::int64_t keyLength;

cli::Command newCmd{"new", "Add new invite token to database", doAddInviteToken};

void registerNew() {
  rootCmd.addCommand(newCmd);
  newCmd.addBool("debug", 'd', false, "Enable debug logging", &logDebug);
  newCmd
      .addString("invite-code-parameter", 'c', "",
                 "Yaml file with invite code parameters to print the whole invite code",
                 &inviteCodeParameter)
      .markFilename();
  newCmd.addString("prefix", 'p', "dravonik_", "Static prefix used for all generated invite tokens",
                   &tokenPrefix);
  newCmd.addString("buckets", 'b', "", "Comma separated list of buckets", &buckets);
  newCmd.addInt("number", 'n', 1, "Number of invite tokens to create", &numberOfTokens);
  newCmd.addInt("key-length", 'l', 16, "Number of random bytes for a generated invite token",
                &keyLength);
  newCmd.markRequired("invite-code-parameter");
  newCmd.markRequired("buckets");
}

void doAddInviteToken([[maybe_unused]] cli::Command& cmd,
                      [[maybe_unused]] std::span<const std::string> args) {}

}  // namespace cmd
