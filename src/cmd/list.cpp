#include <string>
#include <string_view>

#include "cmd/frame.h"
#include "storage/table.h"
#include "text/format.h"

namespace cmd {
namespace {

Error doPrintAllInviteTokens(Context& ctx) {
  return withDatabase(ctx, storage::openDatabase, [&](storage::Database& db) -> Error {
    // The whole table is read before the first line, so a failure shows no partial list.
    const auto tokens = storage::getInviteTokens(db);
    if (!tokens) return Error::wrap("Could not get invite tokens from db", tokens.error());
    // Nothing else is written until the last row: the lines go out in blocks.
    const jsonlog::Batch batch(ctx.log);
    ctx.log.infof("%60s %s", "invite token (hashed)", "buckets");
    std::string message;
    for (const storage::InviteTokenRow& token : *tokens) {
      // "%60s %s" of the key and the bucket names joined by single spaces, built without
      // reading the format for every row.
      message.clear();
      text::appendRightAligned(message, token.key(), 60);
      for (const std::string_view name : token.bucketNames()) {
        message += ' ';
        message += name;
      }
      ctx.log.write(jsonlog::Level::Info, message);
    }
    return {};
  });
}

}  // namespace

std::unique_ptr<cli::Command> listCommand(Context& ctx) {
  return std::make_unique<cli::Command>(
      "list", "List all invite tokens stored in database",
      [&ctx](cli::Program&, cli::Command&, std::span<const std::string>) {
        return doPrintAllInviteTokens(ctx);
      });
}

}  // namespace cmd
