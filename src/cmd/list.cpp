#include <algorithm>

#include "cmd/commands.h"
#include "cmd/root.h"
#include "cmd/utils.h"
#include "log/log.h"
#include "storage/tokens.h"

namespace cmd {

cli::Command listCmd{"list", "List all invite tokens stored in database", doPrintAllInviteTokens};

void registerList() { rootCmd.addCommand(listCmd); }

void doPrintAllInviteTokens([[maybe_unused]] cli::Command& cmd,
                            [[maybe_unused]] std::span<const std::string> args) {
  storage::Database db = failOnError("Could not open database", storage::openDatabase(dbPath));
  // The whole table is read before the first line, so a failure shows no partial list.
  const storage::InviteTokenRows tokens =
      failOnError("Could not get invite tokens from db", storage::getInviteTokens(db));
  jsonlog::infof("%60s %s", "invite token (hashed)", "buckets");
  std::string names;
  for (const storage::InviteTokenRow& token : tokens) {
    // The names cut at "," and joined by single spaces.
    names.assign(token.buckets());
    std::replace(names.begin(), names.end(), ',', ' ');
    jsonlog::infof("%60s %s", token.key(), names);
  }
}

}  // namespace cmd
