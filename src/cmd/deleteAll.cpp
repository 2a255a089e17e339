/*
 * Builds the delete-all command, whose action opens an existing database through withDatabase and
 * empties its token table, logging success only once the delete has gone through.
 */
#include "cmd/frame.h"
#include "storage/table.h"

namespace cmd {
namespace {

Error doDeleteAllInviteTokens(Context& ctx) {
  return withDatabase(ctx, storage::openExistingDatabase, [&](storage::Database& db) -> Error {
    if (Error err = storage::deleteAllInviteTokens(db))
      return Error::wrap("Could not delete all invite tokens", err);
    ctx.log.infof("Successfully deleted all invite tokens in database");
    return {};
  });
}

}  // namespace

// The action holds `ctx` by reference, so `ctx` must outlive the command.
std::unique_ptr<cli::Command> deleteAllCommand(Context& ctx) {
  return std::make_unique<cli::Command>(
      "delete-all", "Delete all invite tokens in database",
      [&ctx](cli::Program&, cli::Command&, std::span<const std::string>) {
        return doDeleteAllInviteTokens(ctx);
      });
}

}  // namespace cmd
