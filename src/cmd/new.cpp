#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/frame.h"
#include "introducer/introducer.h"
#include "os/os.h"
#include "storage/table.h"
#include "text/format.h"
#include "tokens/tokens.h"

namespace cmd {
namespace {

struct NewOptions {
  bool logDebug = false;            // --debug
  std::string inviteCodeParameter;  // --invite-code-parameter
  std::string tokenPrefix;          // --prefix
  std::string buckets;              // --buckets
  std::int64_t numberOfTokens = 0;  // --number
  std::int64_t keyLength = 0;       // --key-length
};

// Far above any real parameter file; a FIFO or /dev/zero is read no further.
constexpr std::size_t maxParameterFileSize = 1 << 20;

// The invite-code parameters from the file at `path`.
std::expected<introducer::Introducer, Error> getIntroducerParameters(const std::string& path) {
  const auto content = os::readFile(path, maxParameterFileSize);
  if (!content)
    return std::unexpected(
        Error::wrap("Could not read invite code parameters from file", content.error()));
  auto params = introducer::decodeIntroducer(*content);
  if (!params)
    return std::unexpected(
        Error::wrap("Could not yaml decode invite code parameters from file", params.error()));
  return params;
}

Error doAddInviteToken(Context& ctx, const NewOptions& opts) {
  jsonlog::Logger& log = ctx.log;
  // The threshold starts at debug, the lowest level the program writes: every debug line
  // passes with or without --debug, and this call leaves the threshold where it is. It stands
  // for what the flag says it does.
  if (opts.logDebug) log.setThreshold(jsonlog::Level::Debug);
  return withDatabase(ctx, storage::openDatabase, [&](storage::Database& db) -> Error {
    // "can only printed once": the bytes are relied on by scripts; do not correct them.
    log.warnf(
        "Please keep in mind that invite tokens are saved as hash and can only printed once!");
    auto params = getIntroducerParameters(opts.inviteCodeParameter);
    if (!params) return params.error();
    // Every token goes to the same buckets: the --buckets text as it stands.
    const storage::Buckets buckets(opts.buckets);
    // What every token's lines share, made once: the quoted bucket text and the invite code
    // up to its token.
    const std::string quotedBuckets = text::quote(opts.buckets);
    const introducer::InviteCodePrefix inviteCode(*params);
    for (std::int64_t i = 0; i < opts.numberOfTokens; ++i) {
      auto token = tokens::generateInviteToken(opts.tokenPrefix, opts.keyLength);
      if (!token) return Error::wrap("Could not generate random key", token.error());
      logTokenHash(log, token->inviteTokenHashed);
      log.infof("Generated invite token %s for buckets %s", token->inviteToken, quotedBuckets);
      params->auth = std::move(token->inviteToken);
      // The parameter file is checked only now, for every token, after the token's lines are
      // out: a bad file fails after the first token is printed, which is then not stored.
      // Scripts rely on that order of lines; do not move the check before the loop.
      if (Error err = params->validate())
        return Error::wrap("Could not validate invite code parameters from file", err);
      if (params->auth.empty()) log.warnf("Invite token of introducer url is empty");
      log.infof("Invite code: %s", inviteCode.url(params->auth));
      if (Error err = storage::insertInviteToken(db, token->inviteTokenHashed, buckets))
        return Error::wrap("Could not insert invite token", err);
      log.debugf("Successfully inserted invite token to database");
    }
    return {};
  });
}

}  // namespace

std::unique_ptr<cli::Command> newCommand(Context& ctx) {
  auto opts = std::make_shared<NewOptions>();
  auto cmd = std::make_unique<cli::Command>(
      "new", "Add new invite token to database",
      [&ctx, opts](cli::Program&, cli::Command&, std::span<const std::string>) {
        return doAddInviteToken(ctx, *opts);
      });
  cmd->addBool("debug", 'd', false, "Enable debug logging", &opts->logDebug);
  cmd->addString("invite-code-parameter", 'c', "",
                 "Yaml file with invite code parameters to print the whole invite code",
                 &opts->inviteCodeParameter)
      .markFilename();
  cmd->addString("prefix", 'p', "dravonik_", "Static prefix used for all generated invite tokens",
                 &opts->tokenPrefix);
  cmd->addString("buckets", 'b', "", "Comma separated list of buckets", &opts->buckets);
  cmd->addInt("number", 'n', 1, "Number of invite tokens to create", &opts->numberOfTokens);
  cmd->addInt("key-length", 'l', 16, "Number of random bytes for a generated invite token",
              &opts->keyLength);
  cmd->markRequired("invite-code-parameter");
  cmd->markRequired("buckets");
  return cmd;
}

}  // namespace cmd
