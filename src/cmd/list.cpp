#include <algorithm>

#include "cmd/frame.h"
#include "storage/tokens.h"

namespace cmd {
namespace {

void doPrintAllInviteTokens(const Context& ctx) {
  withDatabase(ctx, [&](storage::Database& db) -> Error {
    // The whole table is read before the first line, so a failure shows no partial list.
    const auto tokens = storage::getInviteTokens(db);
    if (!tokens) return Error::wrap("Could not get invite tokens from db", tokens.error());
    ctx.log.infof("%60s %s", "invite token (hashed)", "buckets");
    std::string names;
    for (const storage::InviteTokenRow& token : *tokens) {
      // The names cut at "," and joined by single spaces.
      names.assign(token.buckets());
      std::replace(names.begin(), names.end(), ',', ' ');
      ctx.log.infof("%60s %s", token.key(), names);
    }
    return {};
  });
}

}  // namespace

std::unique_ptr<cli::Command> listCommand(const Context& ctx) {
  return std::make_unique<cli::Command>(
      "list", "List all invite tokens stored in database",
      [&ctx](cli::Command&, std::span<const std::string>) { doPrintAllInviteTokens(ctx); });
}

}  // namespace cmd
