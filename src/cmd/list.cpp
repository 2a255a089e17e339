#include <algorithm>

#include "cmd/commands.h"
#include "cmd/db.h"
#include "cmd/root.h"
#include "log/log.h"

namespace cmd {

cli::Command listCmd{"list", "List all invite tokens stored in database", doPrintAllInviteTokens};

void registerList() { rootCmd.addCommand(listCmd); }

void doPrintAllInviteTokens([[maybe_unused]] cli::Command& cmd,
                            [[maybe_unused]] std::span<const std::string> args) {
  storage::Database db = failOnError("Could not open database", storage::OpenDatabase(dbPath));
  // The whole table is read before the first line, so a failure shows no partial list.
  const InviteTokenRows tokens =
      failOnError("Could not get invite tokens from db", readInviteTokens(db));
  jsonlog::infof("%60s %s", "invite token (hashed)", "buckets");
  std::string message;
  for (const InviteTokenRows::Row token : tokens) {
    // "%60s %s" of the key and the names cut at "," and joined by single spaces, built
    // without reading the format for every row.
    message.clear();
    text::appendRightAligned(message, token.Key, 60);
    message += ' ';
    const std::size_t names = message.size();
    message += token.buckets;
    std::replace(message.begin() + static_cast<std::ptrdiff_t>(names), message.end(), ',', ' ');
    jsonlog::processLogger().write(jsonlog::Level::Info, message);
  }
}

}  // namespace cmd
