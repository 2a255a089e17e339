#include "cmd/commands.h"
#include "cmd/root.h"
#include "cmd/utils.h"
#include "introducer/introducer.h"
#include "log/log.h"
#include "storage/tokens.h"
#include "text/system.h"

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

// The invite-code parameters from the file named by --invite-code-parameter; ends the
// process when the file cannot be read or decoded.
introducer::Introducer getIntroducerParameters() {
  const std::string content = failOnError("Could not read invite code parameters from file",
                                          text::readFile(inviteCodeParameter));
  return failOnError("Could not yaml decode invite code parameters from file",
                     introducer::decodeIntroducer(content));
}

void doAddInviteToken([[maybe_unused]] cli::Command& cmd,
                      [[maybe_unused]] std::span<const std::string> args) {
  if (logDebug) jsonlog::processLogger().setThreshold(jsonlog::Level::Debug);
  storage::Database db = failOnError("Could not open database", storage::openDatabase(dbPath));
  jsonlog::warnf(
      "Please keep in mind that invite tokens are saved as hash and can only printed once!");
  introducer::Introducer params = getIntroducerParameters();

  // Every token goes to the same buckets: the text as typed, cut at every ",".
  storage::InviteToken record;
  storage::splitBuckets(buckets, record.buckets);
  for (std::int64_t i = 0; i < numberOfTokens; ++i) {
    GeneratedToken token =
        failOnError("Could not generate random key", generateInviteToken(tokenPrefix, keyLength));
    jsonlog::infof("Generated invite token %s for buckets %q", token.inviteToken, buckets);
    params.Auth = std::move(token.inviteToken);
    failOnError("Could not validate invite code parameters from file", params.Validate());
    jsonlog::infof("Invite code: %s", params.URL());
    record.key = std::move(token.inviteTokenHashed);
    failOnError("Could not insert invite token", storage::insertInviteToken(db, record));
    jsonlog::debugf("Successfully inserted invite token to database");
  }
}

}  // namespace cmd
